// vantrope-invoke-server [--listen ADDRESS:PORT | --port N] [--startup-package PATH]
//                        [--human-view-opener PROGRAM] [ARG...]:
// a test-only stand-in for the window. It runs the desktop's start-up as the program does with
// ARG... as the program's arguments (the start-up package among them; --startup-package PATH
// puts PATH there), then answers over loopback HTTP:
//   POST /invoke {"command" (or "name"): text, "args": value} with {"ok": answer} or
//   {"error": text}, through the real dispatcher;
//   the page files, the page images and the test's dialog answers (page_routes.hpp).
// --human-view-opener PROGRAM starts PROGRAM with the read-only copy's path as its one argument
// where the desktop would hand the copy to its default application.
// The commands work on what the program's do (program_command_context): the data folder follows
// XDG_DATA_HOME, and the seals convert there with the LibreOffice the program keeps. Prints
// "listening on http://ADDRESS:PORT" on one line once it serves; serves until it is killed, or
// until SIGTERM or SIGINT, which end it as they end the program: its conversions first.
#include <pthread.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/file_dialogs.hpp"
#include "conversion/office_instance.hpp"
#include "page_routes.hpp"
#include "scripted_dialogs.hpp"
#include "shell/page_files.hpp"
#include "shell/setup_hook.hpp"

namespace vantrope::desktop {
PageFileTable embedded_page_files();
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;
using vantrope::invoke_server::RouteAnswer;

constexpr std::size_t kBodyLimit = 64u << 20;

RouteAnswer json_answer(const json& value) {
  return {200,
          {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
          value.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// The commands over the process's state, with the programs the options named.
std::shared_ptr<const vantrope::desktop::CommandTable>& command_table() {
  static std::shared_ptr<const vantrope::desktop::CommandTable> table;
  return table;
}

// One call of the page's bridge, answered when the command answers.
RouteAnswer invoke(std::string_view method, const std::string& body) {
  if (method != "POST") return {405, {{"Content-Type", "text/plain"}}, "method not allowed"};
  const json request = json::parse(body, nullptr, false);
  const auto named = [&](const char* key) {
    return request.is_object() && request.contains(key) && request[key].is_string();
  };
  const char* name_key = named("command") ? "command" : "name";
  if (!named(name_key)) {
    return {
        400, {{"Content-Type", "text/plain"}}, "expected {\"command\": text, \"args\": object}"};
  }
  vantrope::desktop::Invocation call;
  call.name = request[name_key].get<std::string>();
  if (const auto args = request.find("args"); args != request.end()) call.payload = *args;
  auto promise = std::make_shared<std::promise<vantrope::Result<json>>>();
  auto answered = promise->get_future();
  call.answer = [promise](vantrope::Result<json> answer) { promise->set_value(std::move(answer)); };
  const std::string name = call.name;
  if (!vantrope::desktop::dispatch_command(command_table(), call)) {
    return json_answer({{"error", vantrope::desktop::command_not_found_text(name)}});
  }
  auto answer = answered.get();
  if (!answer.ok()) return json_answer({{"error", answer.error()}});
  return json_answer({{"ok", std::move(answer).value()}});
}

RouteAnswer route(const http::request<http::string_body>& request) {
  const std::string_view method(request.method_string().data(), request.method_string().size());
  const std::string_view target(request.target().data(), request.target().size());
  if (target == "/invoke") return invoke(method, request.body());
  auto answer = vantrope::invoke_server::serve_page_route(vantrope::desktop::embedded_page_files(),
                                                          method, target, request.body());
  if (answer) return std::move(*answer);
  return {404, {{"Content-Type", "text/plain"}}, "not found"};
}

void serve_connection(tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& request = parser.get();
    RouteAnswer answer = route(request);
    http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                               request.version()};
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = std::move(answer.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) return;
  }
}

// Only loopback addresses: 127.0.0.0/8 and ::1.
std::optional<tcp::endpoint> parse_listen(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  unsigned port = 0;
  const std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The signals that end the server as they end the program; blocked in every thread but the one
// that waits for them.
sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits for an end signal, then ends as the program ends: the conversions under way are ended,
// their converters killed and their folders (copies of documents) removed, before the exit.
void end_at_signal() {
  const sigset_t set = end_signals();
  int which = 0;
  while (sigwait(&set, &which) != 0) {
  }
  vantrope::desktop::end_process_office();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread is made, so that every thread inherits the mask.
  const sigset_t ending = end_signals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread(end_at_signal).detach();
  std::vector<std::string> program_args{argc > 0 ? argv[0] : "vantrope-invoke-server"};
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  vantrope::desktop::CommandContext context = vantrope::desktop::program_command_context();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      const auto parsed = parse_listen(argv[++i]);
      if (!parsed) {
        std::cerr << "vantrope-invoke-server: --listen takes a loopback ADDRESS:PORT\n";
        return 2;
      }
      endpoint = *parsed;
    } else if (arg == "--port" && i + 1 < argc) {
      const auto parsed = parse_listen("127.0.0.1:" + std::string(argv[++i]));
      if (!parsed) {
        std::cerr << "vantrope-invoke-server: --port takes a number from 0 to 65535\n";
        return 2;
      }
      endpoint = *parsed;
    } else if (arg == "--human-view-opener" && i + 1 < argc) {
      context.native_copy.opener = {argv[++i]};
    } else if (arg == "--startup-package" && i + 1 < argc) {
      program_args.emplace_back(argv[++i]);
    } else {
      program_args.emplace_back(arg);
    }
  }

  command_table() = vantrope::desktop::make_command_table(std::move(context));
  vantrope::desktop::set_file_dialogs(vantrope::invoke_server::scripted_dialogs());
  vantrope::desktop::setup_hook(program_args);

  net::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "vantrope-invoke-server: " << ec.message() << "\n";
    return 1;
  }
  const auto bound = acceptor.local_endpoint();
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                   : bound.address().to_string();
  std::cout << "listening on http://" << host << ":" << bound.port() << std::endl;
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    // A command may run for long (a seal, a conversion); each connection has a thread.
    std::thread(serve_connection, std::move(socket)).detach();
  }
}
