/*
 * Finds the central directory by searching backwards for end records and parsing the directory
 * that each candidate names, until one reads whole. A record from that directory can then be held
 * against its local header, which also yields the extent of the entry. The directory's offset
 * links the two steps: it is the upper bound for what the second one reads, so both must be given
 * the same bytes. Fields are fetched without a bounds check, so a range has to be proved before it
 * is read, mostly by subtracting from a limit already known to be large enough.
 */
#include "zip_layout.hpp"

#include <string_view>

#include "entry_names.hpp"

namespace vantrope::core::zip_layout {

namespace {

constexpr std::uint64_t kLocalSignature = 0x04034b50;
constexpr std::uint64_t kCentralSignature = 0x02014b50;
constexpr std::uint64_t kEndSignature = 0x06054b50;
constexpr std::uint64_t kEnd64Signature = 0x06064b50;
constexpr std::uint64_t kLocator64Signature = 0x07064b50;
constexpr std::uint64_t kDescriptorSignature = 0x08074b50;
// Lengths of the fixed parts; names, extra fields and comments come on top and are added from the
// length fields.
constexpr std::uint64_t kLocalSize = 30;
constexpr std::uint64_t kCentralSize = 46;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kLocator64Size = 20;
constexpr std::uint64_t kEnd64Size = 56;
// A 16- or 32-bit field of all ones means that the real value stands in a ZIP64 structure.
constexpr std::uint64_t kMax16 = 0xffff;
constexpr std::uint64_t kMax32 = 0xffffffff;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
// libzip looks for the end record in the last bytes that the longest comment, the record
// itself and a ZIP64 locator can fill.
constexpr std::uint64_t kSearchWindow = 65536 + kEndSize + kLocator64Size;
constexpr std::size_t kMaxEndRecords = 16;

// True when `count` bytes stand at `at`.
bool fits(ByteView b, std::uint64_t at, std::uint64_t count) {
  // Subtracts instead of adding, because at + count could wrap around for a 64-bit offset taken
  // from the file.
  return at <= b.size() && count <= b.size() - at;
}

// Little-endian field of `width` bytes; the caller has checked that it fits.
std::uint64_t field(ByteView b, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  // Starts from the highest byte: 34 12 gives 0x12, then 0x1234.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::uint64_t>(i)];
  return v;
}

// The ZIP64 extended information field of an extra block, or an empty view.
ByteView zip64_field(ByteView extra) {
  std::uint64_t at = 0;
  // Steps over blocks of a 2-byte id, a 2-byte length and the contents. A block that claims more
  // than is left ends the walk, and the first block with the ZIP64 id wins.
  while (fits(extra, at, 4)) {
    const std::uint64_t id = field(extra, at, 2);
    const std::uint64_t length = field(extra, at + 2, 2);
    if (!fits(extra, at + 4, length)) break;
    if (id == kZip64ExtraId) return extra.subspan(at + 4, length);
    at += 4 + length;
  }
  return {};
}

// Replaces each value that holds its field's maximum by the next 8 bytes of the ZIP64 field,
// in the order the values are given; false when the field is too short.
bool widen(ByteView zip64, std::initializer_list<std::pair<std::uint64_t*, std::uint64_t>> values) {
  std::uint64_t at = 0;
  for (const auto& [value, max] : values) {
    // A value below its maximum takes no bytes, which shifts the later ones: with sizes 0xffffffff
    // and 500 and an offset of 0xffffffff, the first size is read at 0 and the offset at 8.
    if (*value != max) continue;
    // Values before this one may already be replaced, so after a failure the caller must drop them
    // all.
    if (!fits(zip64, at, 8)) return false;
    *value = field(zip64, at, 8);
    at += 8;
  }
  return true;
}

std::string quoted(std::string_view name) { return shown_entry_name(name); }

// The caller guarantees that the 22 fixed bytes of the end record lie within the view.
Result<Directory> read_directory_at(ByteView a, std::uint64_t end_record) {
  std::uint64_t this_disk = field(a, end_record + 4, 2);
  std::uint64_t directory_disk = field(a, end_record + 6, 2);
  std::uint64_t disk_entries = field(a, end_record + 8, 2);
  std::uint64_t entries = field(a, end_record + 10, 2);
  std::uint64_t size = field(a, end_record + 12, 4);
  std::uint64_t offset = field(a, end_record + 16, 4);
  std::uint64_t directory_limit = end_record;
  bool zip64 = false;
  // A ZIP64 locator has its place directly before the end record. Once its signature is there, the
  // ZIP64 values replace all the short ones, even those below their maximum.
  if (end_record >= kLocator64Size &&
      field(a, end_record - kLocator64Size, 4) == kLocator64Signature) {
    const std::uint64_t locator = end_record - kLocator64Size;
    const std::uint64_t end64 = field(a, locator + 8, 8);
    // The order counts: the first test keeps the subtraction from wrapping, and the second makes
    // room for the 56 bytes read below.
    if (end64 > locator || locator - end64 < kEnd64Size || field(a, end64, 4) != kEnd64Signature) {
      return err("the ZIP64 end record is not where its locator says");
    }
    this_disk = field(a, end64 + 16, 4);
    directory_disk = field(a, end64 + 20, 4);
    disk_entries = field(a, end64 + 24, 8);
    entries = field(a, end64 + 32, 8);
    size = field(a, end64 + 40, 8);
    offset = field(a, end64 + 48, 8);
    // The directory must now end before the ZIP64 record, which itself stands before the locator.
    directory_limit = end64;
    zip64 = true;
  }
  if (this_disk != 0 || directory_disk != 0 || disk_entries != entries) {
    return err("the archive spans several disks");
  }
  // From here on offset + size can neither overflow nor pass the end of the bytes. A gap between
  // the directory and its end record is accepted.
  if (offset > directory_limit || size > directory_limit - offset) {
    return err("the central directory does not lie before its end record");
  }

  Directory dir;
  dir.offset = offset;
  const std::uint64_t end = offset + size;
  // The size of the directory drives the loop, not the entry count, which is compared afterwards.
  // Each pass moves on by at least 46 bytes, so it ends.
  for (std::uint64_t at = offset; at < end;) {
    const std::string which = "central directory record " + std::to_string(dir.records.size());
    if (end - at < kCentralSize || field(a, at, 4) != kCentralSignature) {
      return err(which + " is malformed");
    }
    CentralRecord r;
    r.method = static_cast<std::uint16_t>(field(a, at + 10, 2));
    r.crc = static_cast<std::uint32_t>(field(a, at + 16, 4));
    r.compressed_size = field(a, at + 20, 4);
    r.size = field(a, at + 24, 4);
    const std::uint64_t name_length = field(a, at + 28, 2);
    const std::uint64_t extra_length = field(a, at + 30, 2);
    const std::uint64_t comment_length = field(a, at + 32, 2);
    std::uint64_t disk = field(a, at + 34, 2);
    r.local_offset = field(a, at + 42, 4);
    // Keeps the next position at or before the end, on which the subtraction at the top of the
    // loop relies.
    if (end - at - kCentralSize < name_length + extra_length + comment_length) {
      return err(which + " runs past the directory");
    }
    const std::uint64_t name_at = at + kCentralSize;
    r.name.assign(reinterpret_cast<const char*>(a.data() + name_at), name_length);
    const ByteView extra = a.subspan(name_at + name_length, extra_length);
    // The order of the values is the order in which the ZIP64 field stores them, so it must not be
    // changed.
    if (!widen(zip64_field(extra), {{&r.size, kMax32},
                                    {&r.compressed_size, kMax32},
                                    {&r.local_offset, kMax32},
                                    {&disk, kMax16}})) {
      return err("the ZIP64 field of " + which + " is too short");
    }
    dir.records.push_back(std::move(r));
    at = name_at + name_length + extra_length + comment_length;
  }
  const std::uint64_t found = dir.records.size();
  // Writers that avoid ZIP64 may count more than 65535 entries modulo 65536.
  const bool wrapped = !zip64 && found > kMax16 && found % (kMax16 + 1) == entries;
  // Without ZIP64, 70000 records pass with a count of 4464, and 65536 records with a count of 0.
  if (found != entries && !wrapped) {
    return err("the end record counts " + std::to_string(entries) + " entries, the directory " +
               std::to_string(found));
  }
  return dir;
}

}  // namespace

Result<Directory> read_directory(ByteView a) {
  // Also keeps the subtraction below from wrapping.
  if (a.size() < kEndSize) return err(std::string(kNoEndRecord));
  const std::uint64_t last = a.size() - kEndSize;
  const std::uint64_t first = a.size() > kSearchWindow ? a.size() - kSearchWindow : 0;
  std::vector<std::uint64_t> candidates;  // nearest the end first
  // Compares before it decrements, so the body sees last down to first and the loop stops properly
  // when first is 0. For 100 bytes that is 78 down to 0.
  for (std::uint64_t at = last + 1; at-- > first;) {
    // 'P' is the lowest byte of the signature; testing it first spares most positions the full
    // read.
    if (a[at] != 'P' || field(a, at, 4) != kEndSignature) continue;
    // libzip reads every one of them, at a cost each: an archive holds one, a few at most
    // where stored archives lie near its end.
    if (candidates.size() == kMaxEndRecords) {
      // Reached at the seventeenth signature, before any directory has been parsed.
      return err("more than " + std::to_string(kMaxEndRecords) + " end records near the end");
    }
    candidates.push_back(at);
  }
  std::string why(kNoEndRecord);
  for (const std::uint64_t at : candidates) {
    auto dir = read_directory_at(a, at);
    if (dir.ok()) return dir;
    // When all candidates fail, the text kept is that of the last one tried, the farthest from the
    // end.
    why = std::move(dir).error();
  }
  return err(why);
}

Result<LocalExtent> read_local_entry(ByteView a, const Directory& dir, const CentralRecord& r) {
  const std::string name = quoted(r.name);
  const std::uint64_t limit = dir.offset;
  const std::uint64_t at = r.local_offset;
  // The header must lie wholly before the directory; the signature is read only once 30 bytes are
  // known to be there.
  if (at > limit || limit - at < kLocalSize || field(a, at, 4) != kLocalSignature) {
    return err("the local header of " + name + " is missing");
  }
  const std::uint64_t flags = field(a, at + 6, 2);
  const std::uint64_t method = field(a, at + 8, 2);
  const std::uint64_t crc = field(a, at + 14, 4);
  std::uint64_t compressed_size = field(a, at + 18, 4);
  std::uint64_t size = field(a, at + 22, 4);
  const std::uint64_t name_length = field(a, at + 26, 2);
  const std::uint64_t extra_length = field(a, at + 28, 2);
  if (limit - at - kLocalSize < name_length + extra_length) {
    return err("the local header of " + name + " runs into the central directory");
  }
  const std::string disagrees = "the local header of " + name + " disagrees with the directory on ";
  const std::string_view local_name(reinterpret_cast<const char*>(a.data() + at + kLocalSize),
                                    name_length);
  if (local_name != r.name) return err(disagrees + "the name " + quoted(local_name));
  if (method != r.method) return err(disagrees + "the method");
  // In a local header the ZIP64 field holds both sizes, the uncompressed one first.
  const bool zip64 = compressed_size == kMax32 || size == kMax32;
  if (zip64) {
    const ByteView wide = zip64_field(a.subspan(at + kLocalSize + name_length, extra_length));
    // With 16 bytes present both sizes are taken from here, even if just one was at its maximum. A
    // shorter field supplies only the sizes that are: 8 bytes are enough when one is.
    if (wide.size() >= 16) {
      size = field(wide, 0, 8);
      compressed_size = field(wide, 8, 8);
    } else if (!widen(wide, {{&size, kMax32}, {&compressed_size, kMax32}})) {
      return err(disagrees + "the sizes");
    }
  }
  LocalExtent extent;
  extent.offset = at;
  extent.data_offset = at + kLocalSize + name_length + extra_length;
  // Uses the directory's size, as the local one may be zero when a descriptor follows. The earlier
  // length check keeps the subtraction from wrapping.
  if (limit - extent.data_offset < r.compressed_size) {
    return err("the data of " + name + " runs into the central directory");
  }
  const std::uint64_t data_end = extent.data_offset + r.compressed_size;
  // Without a descriptor the local values have to be exact, so zeros are accepted only where the
  // directory has them too.
  if ((flags & kFlagDataDescriptor) == 0) {
    if (crc != r.crc) return err(disagrees + "the CRC");
    if (compressed_size != r.compressed_size || size != r.size) return err(disagrees + "the sizes");
    extent.end = data_end;
    return extent;
  }
  // With a data descriptor the header's values may be left zero; those it gives must agree,
  // and so must the descriptor, with or without its signature, with 4- or 8-byte sizes.
  if (crc != 0 && crc != r.crc) return err(disagrees + "the CRC");
  // For a recorded size of 500, both 0 and 500 pass here, but 499 does not.
  if ((compressed_size != 0 && compressed_size != r.compressed_size) ||
      (size != 0 && size != r.size)) {
    return err(disagrees + "the sizes");
  }
  for (const bool signature : {true, false}) {
    // The width that the local header suggests goes first. Without ZIP64 sizes the lengths tried
    // are 16 and 24 with the signature, then 12 and 20 without.
    for (const int width : {zip64 ? 8 : 4, zip64 ? 4 : 8}) {
      const std::uint64_t length = (signature ? 4 : 0) + 4 + 2 * static_cast<std::uint64_t>(width);
      if (limit - data_end < length) continue;
      std::uint64_t d = data_end;
      if (signature) {
        if (field(a, d, 4) != kDescriptorSignature) continue;
        d += 4;
      }
      // A match needs all three values, so a wrong guess at the form normally fails here and the
      // next one is tried.
      if (field(a, d, 4) == r.crc && field(a, d + 4, width) == r.compressed_size &&
          field(a, d + 4 + width, width) == r.size) {
        // With data ending at 135, a signed descriptor with 4-byte sizes puts the end at 151.
        extent.end = data_end + length;
        return extent;
      }
    }
  }
  return err("the data descriptor of " + name + " disagrees with the directory");
}

}  // namespace vantrope::core::zip_layout
