/*
 * Answers the web view's requests for two URI schemes from inside the process. A page request is
 * looked up in the file table, unpacked and answered within the callback; an image request becomes
 * a target string that a small thread pool renders, and the result goes back to the default main
 * context to be sent. Both paths end in the same helper, which wraps status, headers and body in a
 * WebKit response and finishes the request. The file table lives in static storage, because WebKit
 * keeps just a pointer to it between requests.
 */
#include "shell/uri_schemes.hpp"

#include <libsoup/soup.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "shell/page_security.hpp"
#include "shell/shell_config.hpp"
#include "viewer/sealview_requests.hpp"

namespace vantrope::desktop {
namespace {

constexpr std::string_view kNotFound = "not found";

// Finishes the request with one response. The body moves to the heap and is freed by the GBytes
// once its last reference goes, so WebKit can read the stream after this function has returned.
void finish(WebKitURISchemeRequest* request, unsigned status,
            const std::vector<std::pair<std::string, std::string>>& headers, Bytes body) {
  auto* kept = new Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      kept->data(), kept->size(), [](gpointer data) { delete static_cast<Bytes*>(data); }, kept);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream length is the exact body size, so an empty body is announced as 0 and not as
  // unknown (-1).
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // The content type is set on the response itself as well as kept among the headers; the name
    // is compared without regard to case.
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  // This call takes ownership of `soup_headers`, which is why they are not released below with the
  // other three objects.
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// `data` is the static table given at registration. An address of another origin, a missing path
// and an unknown file all give 404; a file that is found but does not unpack gives 500 with the
// error's text. The error answers carry the content security policy too.
void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* table = static_cast<const PageFileTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::vector<std::pair<std::string, std::string>> text_headers{
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)}};
  const auto file = uri != nullptr && is_page_origin(uri) && path != nullptr
                        ? find_page_file(*table, path)
                        : std::nullopt;
  if (!file) return finish(request, 404, text_headers, text_bytes(kNotFound));
  auto bytes = unpack_page_file(*file);
  if (!bytes.ok()) return finish(request, 500, text_headers, text_bytes(bytes.error()));
  std::string type(page_content_type(file->path));
  // "text/html" becomes "text/html; charset=utf-8", while "image/png" stays as it is.
  if (type.starts_with("text/")) type += "; charset=utf-8";
  finish(request, 200,
         {{"Content-Type", type},
          {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
          {"Cache-Control", "no-store"}},
         std::move(bytes).value());
}

// Rendering a page takes long enough to stall the window, so it runs off the main thread; the
// answer is handed back to finish the request there.
boost::asio::thread_pool& image_pool() {
  // Built on the first image request. Two images render at once; further ones queue.
  static boost::asio::thread_pool pool(2);
  return pool;
}

// Carries the answer from the pool thread to the main context, together with the reference on the
// request.
struct ImageAnswer {
  WebKitURISchemeRequest* request;
  SealviewResponse response;
};

// Copies what it needs from the URI before returning, since the rendering happens later on another
// thread. An address that does not parse is served as "/".
void serve_sealview(WebKitURISchemeRequest* request, gpointer) {
  GUri* parsed =
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  std::string target = "/";
  if (parsed != nullptr) {
    // A null query (no "?") is passed on as no value, which differs from the empty query of an
    // address ending in "?".
    const char* query = g_uri_get_query(parsed);
    target =
        sealview_target(g_uri_get_path(parsed),
                        query != nullptr ? std::optional<std::string_view>(query) : std::nullopt);
    g_uri_unref(parsed);
  }
  // Keeps the request alive until the answer is sent; the matching release is in the destroy
  // callback below.
  g_object_ref(request);
  boost::asio::post(image_pool(), [request, target = std::move(target)] {
    auto* answer = new ImageAnswer{request, serve_sealview_request(target)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* a = static_cast<ImageAnswer*>(data);
          finish(a->request, a->response.status, a->response.headers, std::move(a->response.body));
          return G_SOURCE_REMOVE;
        },
        answer,
        [](gpointer data) {
          // Runs when GLib drops the source, after the callback above, so the request is still
          // referenced while it is being finished.
          auto* a = static_cast<ImageAnswer*>(data);
          g_object_unref(a->request);
          delete a;
        });
  });
}

}  // namespace

void register_uri_schemes(WebKitWebContext* context, PageFileTable page_files) {
  // The parameter ends with this call, but the handler gets the table's address on each later
  // request; hence the static copy.
  static PageFileTable table;
  table = page_files;
  const std::string page(kPageScheme), sealview(kSealviewScheme);
  webkit_web_context_register_uri_scheme(context, page.c_str(), &serve_page_file, &table, nullptr);
  webkit_web_context_register_uri_scheme(context, sealview.c_str(), &serve_sealview, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, page.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, sealview.c_str());
}

}  // namespace vantrope::desktop
