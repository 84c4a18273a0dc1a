// ResourceModule: a validated, read-only view of one resource table.
//
// A resource table is what pylo-rc makes of a resource script. It is either
// embedded in a module (the generated .cpp holds it as a byte array and
// registers it in the module's ResourceChain) or a file read as data at run
// time, such as a branding skin "Editor.skn". A table is never code: nothing in
// it is executed or loaded by the dynamic linker.
//
// Table layout. All numbers are little-endian; offsets count from the first
// byte of the table.
//
//   header, 12 bytes
//     0  magic       4 bytes  'P' 'Y' 'R' 'T'
//     4  version     u16      1
//     6  reserved    u16      0
//     8  count       u32      number of directory entries
//   directory, count entries of 16 bytes, right after the header
//     0  type        u16      kDialog (5) or kStringTable (6); others are kept
//     2  name        u16      resource id (for string tables: the block number)
//     4  language    u16      language id, 0 = language-neutral
//     6  reserved    u16      0
//     8  offset      u32      first byte of the data
//    12  size        u32      bytes of data
//   data, after the directory
//
// The entries are sorted by (type, name, language) with no two equal keys, and
// every entry's data lies between the end of the directory and the end of the
// table. Data ranges may be in any order; pylo-rc writes them in directory
// order without gaps.
//
// String table (type 6) data is the Windows string-block layout: block number
// b (the resource name) holds string ids 16 * (b - 1) to 16 * (b - 1) + 15, so
// string `id` lives in block id / 16 + 1 at index id % 16. A block is 16
// entries in index order, each a u16 count followed by that many UTF-16 code
// units, without terminator; a missing string is an entry of count 0. See
// LoadString.h for how a string is read.
//
// Dialog (type 5) data is a tree of controls, described in DialogTemplate.h.
//
// Validation. Construction checks the header (magic, version, reserved word),
// that the directory fits, that it is strictly sorted with zero reserved
// words, and that every data range is inside the table. A table failing any
// check is invalid and finds nothing; its bytes are never read beyond the
// header. The contents of a resource (string blocks, dialog trees) are checked
// by their readers, against the size found here.
//
// A module is immutable after construction: any number of threads may call
// Find at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pylo {

class ResourceModule {
public:
    static constexpr unsigned char kMagic[4] = {'P', 'Y', 'R', 'T'};
    static constexpr std::uint16_t kVersion = 1;
    static constexpr std::uint32_t kHeaderSize = 12;
    static constexpr std::uint32_t kEntrySize = 16;

    static constexpr std::uint16_t kDialog = 5;
    static constexpr std::uint16_t kStringTable = 6;

    // The largest file Open accepts. pylo-rc refuses to write a larger table.
    static constexpr std::size_t kMaxFileSize = std::size_t{16} * 1024 * 1024;

    // The bytes of one resource. `data` is null when nothing was found; a
    // found resource of size 0 has a non-null `data`.
    struct Resource {
        const unsigned char* data = nullptr;
        std::uint32_t size = 0;
        std::uint16_t language = 0;

        explicit operator bool() const { return data != nullptr; }
    };

    // A view of an embedded table, which must outlive the module. Nothing is
    // copied; an invalid table gives an invalid module.
    ResourceModule(const unsigned char* table, std::size_t size) noexcept;

    // The table in the file at path, read whole into memory and validated.
    // Null when the file cannot be opened, is not a regular file, is larger
    // than kMaxFileSize, cannot be read, or holds an invalid table.
    static std::unique_ptr<ResourceModule> Open(const char* path);

    // A module hands out pointers into its table: it is neither copied nor moved.
    ResourceModule(const ResourceModule&) = delete;
    ResourceModule& operator=(const ResourceModule&) = delete;

    bool IsValid() const { return table_ != nullptr; }
    // Directory entries; 0 for an invalid module.
    std::uint32_t Count() const { return count_; }

    // The resource with exactly this key.
    Resource Find(std::uint16_t type, std::uint16_t name, std::uint16_t language) const;
    // The language-neutral lookup: the resource in language 0 when there is
    // one, else the one with the lowest language id.
    Resource Find(std::uint16_t type, std::uint16_t name) const;

private:
    explicit ResourceModule(std::vector<unsigned char> owned) noexcept;
    bool Validate(const unsigned char* table, std::size_t size) noexcept;
    // Index of the first entry whose key is not below (type, name, language).
    std::uint32_t LowerBound(std::uint16_t type, std::uint16_t name, std::uint16_t language) const;
    Resource At(std::uint32_t index) const;

    std::vector<unsigned char> owned_;  // the file's bytes for a module from Open
    const unsigned char* table_ = nullptr;
    std::uint32_t count_ = 0;
};

}  // namespace pylo
