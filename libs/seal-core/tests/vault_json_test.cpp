/*
 * Pins the exact bytes in which a VaultFile is written as JSON, and the rules by which the reader
 * accepts or refuses such text. The writing tests alter a copy of sample_vault(), compare the
 * output with kGolden or generic_dump(), and read it back. The reading tests build texts from
 * kHead, kAtom and vault_with() and run them through vault_from_json() as tables of cases,
 * checking the values or the error's kind and description. One field order runs through the golden
 * text, the generic dump, the array forms and the per-key tables, so a change to the record's
 * fields must reach all of them.
 */
#include "vantrope/seal-core/vault_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vantrope::core {
namespace {

// Must agree with kGolden field by field. encrypted_original and encrypted_text_index are left
// unset on purpose of the layout: they are the two documents that kGolden shows as null.
VaultFile sample_vault() {
  VaultFile v;
  v.schema = 2;
  v.document_id = "doc_a1b2c3d4e5f6a7b8";
  v.sealed_document_digest = std::string(64, 'a');
  v.created_at = "2024-05-01T09:30:00.123456789+00:00";
  v.atoms.push_back({"VX:00FF00FF", "CUSTOM", 3, "높음", "bm9uY2U=", "Y3Q=", std::string(64, 'b')});
  v.digest_algorithm = "sha256";
  v.seal_mode = "full-document";
  v.package_key_share_b64 = "c2hhcmU=";
  v.encrypted_document = EncryptedDocument{"bg==", "Yw==", "application/pdf"};
  v.render_fidelity = "text-only";
  return v;
}

// Compared byte for byte, so indentation, key order and the absence of a newline after the last
// brace all count. Reformatting this literal breaks the test.
constexpr std::string_view kGolden = R"({
  "schema": 2,
  "document_id": "doc_a1b2c3d4e5f6a7b8",
  "sealed_document_digest": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "created_at": "2024-05-01T09:30:00.123456789+00:00",
  "atoms": [
    {
      "token": "VX:00FF00FF",
      "atom_type": "CUSTOM",
      "group": 3,
      "risk": "높음",
      "nonce": "bm9uY2U=",
      "ciphertext": "Y3Q=",
      "location_binding": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    }
  ],
  "digest_algorithm": "sha256",
  "seal_mode": "full-document",
  "package_key_share_b64": "c2hhcmU=",
  "encrypted_document": {
    "nonce": "bg==",
    "ciphertext": "Yw==",
    "media_type": "application/pdf"
  },
  "encrypted_original": null,
  "render_fidelity": "text-only",
  "encrypted_text_index": null
})";

// Compares with a fixed text rather than with generic_dump(), so a change that moved both writers
// together would still be noticed here.
TEST(VaultJsonTest, WrittenLayoutIsPinned) {
  const auto text = vault_to_pretty_json(sample_vault());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kGolden);
  const auto back = vault_from_json(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, sample_vault());

  // An empty list must stay on one line as [] and an absent document must be written as null;
  // neither key may be dropped from the text.
  VaultFile empty = sample_vault();
  empty.atoms.clear();
  empty.encrypted_document.reset();
  const std::string e = vault_to_pretty_json(empty).value();
  EXPECT_NE(e.find("\"atoms\": [],\n"), std::string::npos);
  EXPECT_NE(e.find("\"encrypted_document\": null,\n"), std::string::npos);
}

// Declared ahead because StringEscapes uses it before its definition. It serves as the reference
// for the writer under test, so it must stay independent of that writer.
std::string generic_dump(const VaultFile& v);

TEST(VaultJsonTest, StringEscapes) {
  VaultFile v = sample_vault();
  // A letter goes before each special character to tell them apart: q quote, b backslash, t tab, n
  // newline, r return, f form feed, b backspace, u control 0x01. The slash ends the \x01 escape,
  // since it is no hex digit, and must itself come out unescaped, as must the Korean letter.
  v.atoms[0].atom_type = "q\"b\\t\tn\nr\rf\fb\bu\x01/한";
  const std::string text = vault_to_pretty_json(v).value();
  EXPECT_NE(text.find(R"("atom_type": "q\"b\\t\tn\nr\rf\fb\bu\u0001/한",)"), std::string::npos)
      << text;
  // Reading must undo the escapes exactly, giving back the raw control characters.
  EXPECT_EQ(vault_from_json(text)->atoms[0].atom_type, v.atoms[0].atom_type);

  // Each character that needs escaping, at every place of a text long enough to be scanned
  // many bytes at a time.
  for (const std::string odd : {"\x01", "\x1f", "\"", "\\", "\x7f", "한"}) {
    // The filler stays at 140 bytes while the odd text moves through all 141 places, so a scan
    // that works in blocks meets it at the start, inside and at the end of a block. 0x7f and the
    // three-byte Korean letter are the counterexamples: the generic dump leaves them as they are,
    // so escaping them would also fail.
    for (std::size_t at = 0; at <= 140; ++at) {
      VaultFile w = sample_vault();
      w.atoms[0].ciphertext = std::string(at, 'A') + odd + std::string(140 - at, 'z');
      EXPECT_EQ(vault_to_pretty_json(w).value(), generic_dump(w)) << at;
    }
  }

  // The byte 0xff occurs nowhere in valid UTF-8. The writer must report it as an error instead of
  // passing it on or replacing it.
  v.atoms[0].risk = "\xff";
  const auto bad = vault_to_pretty_json(v);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), CoreErrorKind::Serialization);
}

// The sidecar as the generic two-space dump writes it: the layout the direct writer keeps.
std::string generic_dump(const VaultFile& v) {
  using Ordered = nlohmann::ordered_json;
  // The explicit return type lets both the nullptr branch, which becomes JSON null, and the object
  // branch convert to one type.
  const auto document = [](const std::optional<EncryptedDocument>& d) -> Ordered {
    if (!d) return nullptr;
    Ordered o = Ordered::object();
    o["nonce"] = d->nonce;
    o["ciphertext"] = d->ciphertext;
    o["media_type"] = d->media_type;
    return o;
  };
  // Created as an array explicitly: a default-made JSON value is null, so a vault without atoms
  // would otherwise be dumped as null instead of [].
  Ordered atoms = Ordered::array();
  for (const VaultAtom& a : v.atoms) {
    Ordered o = Ordered::object();
    o["token"] = a.token;
    o["atom_type"] = a.atom_type;
    o["group"] = a.group;
    o["risk"] = a.risk;
    o["nonce"] = a.nonce;
    o["ciphertext"] = a.ciphertext;
    o["location_binding"] = a.location_binding;
    atoms.push_back(std::move(o));
  }
  // ordered_json keeps keys in the order of insertion, where the plain json type would sort them
  // by name. The order of the assignments below is therefore the key order of the expected text.
  Ordered out = Ordered::object();
  out["schema"] = v.schema;
  out["document_id"] = v.document_id;
  out["sealed_document_digest"] = v.sealed_document_digest;
  out["created_at"] = v.created_at;
  out["atoms"] = std::move(atoms);
  out["digest_algorithm"] = v.digest_algorithm;
  out["seal_mode"] = v.seal_mode;
  out["package_key_share_b64"] = v.package_key_share_b64;
  out["encrypted_document"] = document(v.encrypted_document);
  out["encrypted_original"] = document(v.encrypted_original);
  out["render_fidelity"] = v.render_fidelity;
  out["encrypted_text_index"] = document(v.encrypted_text_index);
  // The argument 2 sets the indent width. With its default settings dump() throws on invalid
  // UTF-8, so call this only with vaults whose strings are valid.
  return out.dump(2);
}

// Runs both writers over vaults with very long texts, escapes, empty fields and extreme numbers,
// and requires the same bytes from the direct writer, the pieces and the generic dump, plus an
// equal vault after reading back.
TEST(VaultJsonTest, SameBytesAsTheGenericDump) {
  std::string blob;
  // Grows to 3 MiB, 3145728 characters, before the two padding signs. As 7 and 64 share no factor,
  // the index steps through all 64 characters before it repeats: A, H, O, V and so on.
  for (std::size_t i = 0; blob.size() < (std::size_t{3} << 20); ++i)
    blob += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
  blob += "==";
  const EncryptedDocument big{"bm9uY2U=", blob, "application/pdf"};
  const EncryptedDocument odd{"\u0000\"", "a\\b\x7f\x01", "text/plain; 한"};
  std::vector<VaultFile> cases;
  cases.push_back(sample_vault());
  VaultFile whole = sample_vault();
  whole.atoms.clear();
  // The largest u32, 2^32 - 1, which must be written without a sign or a loss of digits.
  whole.schema = 4294967295u;
  whole.encrypted_document = big;
  whole.encrypted_original = big;
  whole.encrypted_text_index = odd;
  cases.push_back(whole);
  VaultFile selective = sample_vault();
  // Puts the long text outside the documents too: here in the key share, and below as the nonce of
  // each added atom.
  selective.package_key_share_b64 = blob;
  selective.encrypted_document.reset();
  selective.encrypted_original = odd;
  // Adds three atoms to the one from the sample, so separators between list elements are covered.
  // Their types need escapes, and several of their fields are empty.
  for (std::uint32_t i = 0; i < 3; ++i)
    selective.atoms.push_back({"VX:0000000" + std::to_string(i), "q\"\n", i, "", blob, "", ""});
  cases.push_back(selective);
  // A default-made vault must also survive the round trip, with whatever values its fields start
  // with.
  cases.push_back(VaultFile{});
  VaultFile escaped = whole;  // a long text that needs escaping is copied, escaped
  escaped.encrypted_text_index = EncryptedDocument{"n", blob + "\"\x01", "t"};
  cases.push_back(escaped);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto text = vault_to_pretty_json(cases[i]);
    ASSERT_TRUE(text.ok()) << i;
    // Compared inside EXPECT_TRUE so that a failure prints the case's index; EXPECT_EQ would print
    // both texts, which run to megabytes here.
    EXPECT_TRUE(*text == generic_dump(cases[i])) << i;
    const auto back = vault_from_json(*text);
    ASSERT_TRUE(back.ok()) << i << ": " << back.error();
    EXPECT_TRUE(*back == cases[i]) << i;
    const auto pieces = vault_to_pretty_json_pieces(cases[i]);
    ASSERT_TRUE(pieces.ok()) << i;
    // size() must give the length of the joined text without joining it, and join() must yield the
    // same bytes as the one-string writer.
    EXPECT_EQ(pieces->size(), text->size()) << i;
    EXPECT_TRUE(pieces->join() == *text) << i;
  }
  // The blobs' base64 is not copied.
  const auto pieced = vault_to_pretty_json_pieces(whole);
  // Finds a piece with the same address and length as the given string, which proves that it is a
  // view of the vault's own memory; equal content alone would not. Such views are valid only while
  // `whole` lives and is unchanged.
  const auto in_place = [&](const std::string& blob_text) {
    return std::ranges::any_of(pieced->pieces(), [&](std::string_view p) {
      return p.data() == blob_text.data() && p.size() == blob_text.size();
    });
  };
  EXPECT_TRUE(in_place(whole.encrypted_document->ciphertext));
  // Both documents hold equal text in separate strings, so each check needs a piece of its own.
  EXPECT_TRUE(in_place(whole.encrypted_original->ciphertext));

  VaultFile bad = whole;
  // 0xc3 opens a two-byte UTF-8 sequence whose second byte is absent here. Both writers must
  // refuse it, even though the fault sits in a short field next to a very long valid one.
  bad.encrypted_document->media_type = "\xc3";
  EXPECT_EQ(vault_to_pretty_json(bad).error().kind(), CoreErrorKind::Serialization);
  EXPECT_EQ(vault_to_pretty_json_pieces(bad).error().kind(), CoreErrorKind::Serialization);
}

// The tests cut and patch this text by position: they drop the last character, the closing brace,
// to append keys, and they count on token being the first key and on no value containing a comma
// or brace.
const std::string kAtom =
    R"({"token":"VX:00000001","atom_type":"CUSTOM","group":0,"risk":"r","nonce":"n","ciphertext":"c","location_binding":"l"})";
// The same values as kAtom in field order; one test requires both forms to read as equal atoms.
const std::string kAtomArray = R"(["VX:00000001","CUSTOM",0,"r","n","c","l"])";
// Has no braces, and must start with "schema":2, which is exactly 10 characters: a refusal case
// cuts those off with substr(10) and keeps the comma after them.
const std::string kHead =
    R"("schema":2,"document_id":"doc_1","sealed_document_digest":"d","created_at":"t")";

// `extra` is pasted right after the atoms, so it must bring its own leading comma; `atoms` is raw
// JSON and may be deliberately wrong, such as null.
std::string vault_with(const std::string& extra, const std::string& atoms = "[]") {
  return "{" + kHead + R"(,"atoms":)" + atoms + extra + "}";
}

TEST(VaultJsonTest, ReaderDefaultsAndForms) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const VaultFile&)> check;
  };
  // What the reader must fill in for keys that are absent. The hmac-sha256-v1 and selective values
  // here differ from those in sample_vault(), so a default cannot be mistaken for a sample value.
  const auto defaults = [](const VaultFile& v) {
    EXPECT_EQ(v.digest_algorithm, "hmac-sha256-v1");
    EXPECT_EQ(v.seal_mode, "selective");
    EXPECT_EQ(v.package_key_share_b64, "");
    EXPECT_EQ(v.render_fidelity, "");
    EXPECT_FALSE(v.encrypted_document || v.encrypted_original || v.encrypted_text_index);
  };
  // Records may be given as objects or as arrays of values in field order. Unknown keys are
  // skipped at any depth: the "schema" nested under "z" must neither replace the file's own nor
  // count as a repeat.
  const std::vector<Case> cases = {
      {"only required keys", vault_with(""), defaults},
      {"null document equals missing", vault_with(R"(,"encrypted_document":null)"), defaults},
      {"unknown keys of every type",
       vault_with(R"(,"x":"s","y":1.5,"z":{"a":[1,{"schema":"no"}]},"w":[null])",
                  "[" + kAtom.substr(0, kAtom.size() - 1) + R"(,"extra":{"k":[]}}])"),
       [](const VaultFile& v) { EXPECT_EQ(v.atoms.size(), 1u); }},
      {"case-different key is unknown", vault_with(R"(,"Seal_mode":"full-document")"), defaults},
      {"array of five", R"([2,"doc_1","d","t",[]])", defaults},
      {"array of twelve with nulls",
       R"([2,"doc_1","d","t",[],"sha256","full-document","s",null,["n","c","m"],"native",null])",
       [](const VaultFile& v) {
         // Counting from 0, place 8 is encrypted_document, null here, and place 9 is
         // encrypted_original, itself in array form.
         EXPECT_EQ(v.seal_mode, "full-document");
         ASSERT_TRUE(v.encrypted_original);
         EXPECT_EQ(v.encrypted_original->media_type, "m");
         EXPECT_FALSE(v.encrypted_document);
         EXPECT_EQ(v.render_fidelity, "native");
       }},
      {"array of eight", R"([2,"doc_1","d","t",[],"a","b","c"])",
       [](const VaultFile& v) {
         // Eight values fill places 0 to 7, ending with package_key_share_b64; the fields after it
         // take their defaults.
         EXPECT_EQ(v.package_key_share_b64, "c");
         EXPECT_EQ(v.render_fidelity, "");
       }},
      {"atom array inside object", vault_with("", "[" + kAtomArray + "," + kAtom + "]"),
       [](const VaultFile& v) {
         ASSERT_EQ(v.atoms.size(), 2u);
         EXPECT_EQ(v.atoms[0], v.atoms[1]);
       }},
      {"same key in two atoms", vault_with("", "[" + kAtom + "," + kAtom + "]"),
       [](const VaultFile& v) { EXPECT_EQ(v.atoms.size(), 2u); }},
      {"schema max", R"([4294967295,"doc_1","d","t",[]])",
       [](const VaultFile& v) { EXPECT_EQ(v.schema, 4294967295u); }},
      {"trailing white space", vault_with("") + "\n \r\t\n", defaults},
      {"nonce not base64 still reads", vault_with("", R"([["VX:1","T",0,"r","%%%","c","l"]])"),
       [](const VaultFile& v) { EXPECT_EQ(v.atoms[0].nonce, "%%%"); }},
  };
  for (const auto& c : cases) {
    const auto got = vault_from_json(c.text);
    // An assertion, since check() receives the dereferenced result, which exists only on success.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    c.check(*got);
  }
}

TEST(VaultJsonTest, ReaderRefusals) {
  struct Case {
    std::string name;
    std::string text;
    std::string fragment;  // part of the description
  };
  // Repeats are refused even when both values are equal, keys are case-sensitive, and null does
  // not stand for a default except for the optional documents. An array form may be neither
  // shorter than its required fields nor longer than the record.
  std::vector<Case> cases = {
      {"repeated key", vault_with(R"(,"seal_mode":"selective","seal_mode":"selective")"),
       "seal_mode"},
      {"repeated key in atom",
       vault_with("", "[" + kAtom.substr(0, kAtom.size() - 1) + R"(,"risk":"r"}])"), "risk"},
      {"capital schema", "{" + std::string(R"("Schema":2)") + kHead.substr(10) + R"(,"atoms":[]})",
       "missing field `schema`"},
      {"missing atoms", "{" + kHead + "}", "`atoms`"},
      {"atoms null", vault_with("", "null"), "atoms"},
      {"seal_mode null", vault_with(R"(,"seal_mode":null)"), "seal_mode"},
      {"render_fidelity null", vault_with(R"(,"render_fidelity":null)"), "render_fidelity"},
      {"share null", vault_with(R"(,"package_key_share_b64":null)"), "package_key_share_b64"},
      {"digest_algorithm null", vault_with(R"(,"digest_algorithm":null)"), "digest_algorithm"},
      {"array of four", R"([2,"doc_1","d","t"])", "struct VaultFile with 12 elements"},
      {"array of thirteen", R"([2,"doc_1","d","t",[],"a","b","c",null,null,"f",null,1])",
       "trailing"},
      {"atom array of six", vault_with("", R"([["VX:1","T",0,"r","n","c"]])"),
       "struct VaultAtom with 7 elements"},
      {"document array of two", vault_with(R"(,"encrypted_document":["n","c"])"),
       "struct EncryptedDocument with 3 elements"},
      {"document key null",
       vault_with(R"(,"encrypted_document":{"nonce":null,"ciphertext":"c","media_type":"m"})"),
       "nonce"},
      {"comma before brace", vault_with(",", "[]"), ""},
      {"comma before bracket", R"([2,"doc_1","d","t",[],])", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + vault_with(""), ""},
      {"second value", vault_with("") + "{}", ""},
      {"stray text", vault_with("") + " x", ""},
      {"zero byte", vault_with("") + std::string(1, '\0'), ""},
      {"empty input", "", ""},
      {"string instead of record", R"("vault")", "struct VaultFile"},
      {"number instead of record", "2", "struct VaultFile"},
  };
  // Every field of an atom refuses null, and so does every required field of the file.
  for (const char* key :
       {"token", "atom_type", "group", "risk", "nonce", "ciphertext", "location_binding"}) {
    std::string atom = kAtom;
    const std::string needle = std::string("\"") + key + "\":";
    // Marks the value between the colon and the next comma or brace. For group, "group":0, becomes
    // "group":null, with the rest of the atom untouched.
    const auto at = atom.find(needle) + needle.size();
    const auto end = atom.find_first_of(",}", at);
    atom.replace(at, end - at, "null");
    cases.push_back({std::string("atom null ") + key, vault_with("", "[" + atom + "]"), key});
    std::string missing = kAtom;
    // Removes the key with exactly one comma, so the rest stays valid JSON. For group the cut
    // starts one character early and takes ,"group":0 with it. token has no comma before it, so
    // the cut starts at the key and takes the comma after its value. `end` still fits because it
    // was measured before the replacement, when `atom` equalled kAtom.
    missing.erase(missing.find(needle) - (key == std::string("token") ? 0 : 1),
                  end - missing.find(needle) + (key == std::string("token") ? 1 : 1));
    cases.push_back({std::string("atom missing ") + key, vault_with("", "[" + missing + "]"), key});
  }
  // atoms, the fifth required field, has its own null case in the table above.
  for (const char* key : {"schema", "document_id", "sealed_document_digest", "created_at"}) {
    std::string text = vault_with("");
    const std::string needle = std::string("\"") + key + "\":";
    const auto at = text.find(needle) + needle.size();
    const auto end = text.find_first_of(",}", at);
    text.replace(at, end - at, "null");
    cases.push_back({std::string("file null ") + key, text, key});
  }
  // Only a plain unsigned integer up to 4294967295 counts as u32. 4294967296 is one too large, and
  // -0, 1.0 and 1e0 are refused for the way they are written although their values are whole. Each
  // text is tried as the file's schema and as an atom's group.
  for (const char* schema : {"4294967296", "-0", "-1", "1.0", "2.0", "1e0", "\"1\"", "true"}) {
    cases.push_back({std::string("schema ") + schema,
                     std::string("[") + schema + R"(,"doc_1","d","t",[]])", "schema"});
    cases.push_back(
        {std::string("group ") + schema,
         vault_with("", std::string(R"([["VX:1","T",)") + schema + R"(,"r","n","c","l"]])"),
         "group"});
  }
  for (const auto& c : cases) {
    const auto got = vault_from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), CoreErrorKind::Serialization) << c.name;
    EXPECT_NE(got.error().detail().find(c.fragment), std::string::npos)
        << c.name << ": " << got.error().detail();
    // Every refusal must also tell the line where reading stopped, whatever the fault.
    EXPECT_NE(got.error().detail().find(" at line "), std::string::npos) << c.name;
  }
}

// The first fault met while reading is the one reported: a repeated key the moment it is
// read, a value by its rule as soon as its key is read, a missing key at its closing brace.
TEST(VaultJsonTest, FirstFaultInReadingOrder) {
  // Kept on one line, so that the line numbers expected below depend only on the \n written in
  // each case.
  const std::string atom = R"({"token":"VX:1","atom_type":"T","group":1,"risk":"r","nonce":"n",)"
                           R"("ciphertext":"c","location_binding":"l"})";
  struct Case {
    const char* name;
    std::string text;
    std::string fragment;  // part of the description, its line included
  } cases[] = {
      {"repeated schema before a syntax error", "{\"schema\":2,\n\"schema\":2,\n@@@",
       "duplicate field `schema` in struct VaultFile at line 2"},
      {"wrong type in text order", "{\"document_id\":5,\n\"schema\":-1}",
       "`document_id`: expected a string at line 1"},
      {"out of range before a later missing key", "{\"atoms\":[],\n\"schema\":-1}",
       "`schema`: expected u32 at line 2"},
      {"number beyond a double is out of range", "{\"schema\":1e400,\n@@@",
       "`schema`: expected u32 at line 1"},
      {"number beyond a double under an unknown key is skipped",
       "{\"x\":" + std::string(310, '9') + ",\n\"schema\":\"2\"}", "`schema`: expected u32"},
      {"null default at once", "{\"seal_mode\":null,\n@@@", "`seal_mode`: expected a string"},
      {"atom field before a syntax error", "{\"atoms\":[{\"group\":\"x\",\n@@@",
       "`group`: expected u32 at line 1"},
      {"atom missing a key at its brace", "{\"atoms\":[{\"token\":\"VX:1\"},\n@@@",
       "missing field `atom_type` in struct VaultAtom at line 1"},
      {"repeated key in the second atom",
       "{\"atoms\":[" + atom + ",\n" + atom.substr(0, atom.size() - 1) +
           ",\"risk\":\"r\"}],\n\"schema\":-1}",
       "duplicate field `risk` in struct VaultAtom at line 2"},
      {"document missing a key before the file's own fault",
       "{\"encrypted_document\":{\"nonce\":\"n\"},\n\"schema\":\"x\"}",
       "missing field `ciphertext` in struct EncryptedDocument at line 1"},
      {"array form: a value before a syntax error", "[2,\n5,@@@",
       "`document_id`: expected a string at line 2"},
      {"missing key before trailing text", "{\"schema\":2} x",
       "missing field `document_id` in struct VaultFile"},
  };
  for (const Case& c : cases) {
    const auto got = vault_from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), CoreErrorKind::Serialization) << c.name;
    EXPECT_NE(got.error().detail().find(c.fragment), std::string::npos)
        << c.name << ": " << got.error().detail();
  }
}

// Each key of the file given as null and left out, against a text that gives all twelve.
TEST(VaultJsonTest, NullAndMissingPerKey) {
  // Listed in field order, since the index is used three ways: to look up `expect`, to choose the
  // switch case, and as the place in the array form. The optional values differ from their
  // defaults, so a lost value shows.
  const std::vector<std::pair<std::string, std::string>> full = {
      {"schema", "2"},
      {"document_id", R"("doc_1")"},
      {"sealed_document_digest", R"("d")"},
      {"created_at", R"("t")"},
      {"atoms", "[]"},
      {"digest_algorithm", R"("sha256")"},
      {"seal_mode", R"("full-document")"},
      {"package_key_share_b64", R"("s")"},
      {"encrypted_document", R"(["n","c","application/pdf"])"},
      {"encrypted_original", R"(["n","c","o"])"},
      {"render_fidelity", R"("native")"},
      {"encrypted_text_index", R"(["n","c","i"])"},
  };
  struct Expect {
    bool missing_reads, null_reads;
  };
  // By place: 0 to 4 are required and refuse both forms; the strings at 5, 6, 7 and 10 may be left
  // out but not null; the documents at 8, 9 and 11 may be either.
  const std::vector<Expect> expect = {
      {false, false}, {false, false}, {false, false}, {false, false}, {false, false}, {true, false},
      {true, false},  {true, false},  {true, true},   {true, true},   {true, false},  {true, true},
  };
  // Writes the object with key number `skip` left out or set to null. Passing full.size() matches
  // no key and gives the complete text.
  const auto text_without = [&](std::size_t skip, bool as_null) {
    std::string t = "{";
    for (std::size_t i = 0; i < full.size(); ++i) {
      if (i == skip && !as_null) continue;
      // Goes by what has been written, not by i: when key 0 is skipped, the next one must not
      // start with a comma.
      if (t.size() > 1) t += ",";
      t += "\"" + full[i].first + "\":" + (i == skip ? "null" : full[i].second);
    }
    return t + "}";
  };
  // The shortest accepted array holds just the five required values, so the other fields show the
  // reader's own defaults.
  const VaultFile defaults = vault_from_json(R"([2,"doc_1","d","t",[]])").value();
  for (std::size_t i = 0; i < full.size(); ++i) {
    for (bool as_null : {false, true}) {
      const auto got = vault_from_json(text_without(i, as_null));
      const bool reads = as_null ? expect[i].null_reads : expect[i].missing_reads;
      ASSERT_EQ(got.ok(), reads) << full[i].first << (as_null ? " null" : " missing");
      if (!reads) {
        EXPECT_NE(got.error().detail().find(full[i].first), std::string::npos)
            << got.error().detail();
        continue;
      }
      // The key read as its default; every other key kept its given value.
      const VaultFile all = vault_from_json(text_without(full.size(), false)).value();
      VaultFile expected = all;
      // Has no cases for 0 to 4, because those keys are refused both ways and never get this far.
      switch (i) {
        case 5:
          expected.digest_algorithm = defaults.digest_algorithm;
          break;
        case 6:
          expected.seal_mode = defaults.seal_mode;
          break;
        case 7:
          expected.package_key_share_b64 = "";
          break;
        case 8:
          expected.encrypted_document.reset();
          break;
        case 9:
          expected.encrypted_original.reset();
          break;
        case 10:
          expected.render_fidelity = "";
          break;
        case 11:
          expected.encrypted_text_index.reset();
          break;
      }
      EXPECT_EQ(*got, expected) << full[i].first;
    }
  }
  // Array forms of every allowed length: the values given, the defaults after them.
  for (std::size_t n = 5; n <= 12; ++n) {
    std::string t = "[";
    // Joins the first n values with commas; for n = 5 that is [2,"doc_1","d","t",[]].
    for (std::size_t i = 0; i < n; ++i) t += (i ? "," : "") + full[i].second;
    const auto got = vault_from_json(t + "]");
    ASSERT_TRUE(got.ok()) << n << ": " << got.error();
    // The field at place k is given only when n > k. With n = 8 the digest algorithm (5) and key
    // share (7) are read from the text, while encrypted_original (9), render_fidelity (10) and
    // encrypted_text_index (11) keep their defaults.
    EXPECT_EQ(got->digest_algorithm, n > 5 ? "sha256" : "hmac-sha256-v1") << n;
    EXPECT_EQ(got->package_key_share_b64, n > 7 ? "s" : "") << n;
    EXPECT_EQ(got->encrypted_original.has_value(), n > 9) << n;
    EXPECT_EQ(got->render_fidelity, n > 10 ? "native" : "") << n;
    EXPECT_EQ(got->encrypted_text_index.has_value(), n > 11) << n;
  }
}

}  // namespace
}  // namespace vantrope::core
