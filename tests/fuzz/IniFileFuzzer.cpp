// An INI file read with EIniFile (the reader of the PYLO.ini header of every
// received message), written back with Close and read again.
//
// Checks, from EIniFile.h: reading never fails because of what a line says;
// a file read can be written back unless a name it holds would not read back
// as itself, and then reads back exactly as it was: the same sections, names,
// keys and values, in the same order.
#include <cstddef>
#include <cstdint>

#include "foundation/Chaine.h"
#include "platform/pavrin/EIniFile.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratchDirectory.h"

namespace {

using pylo::Chaine;
using pylo::fuzz::FuzzCheck;
using pylo::fuzz::FuzzScratchDirectory;

bool AllNamesWritable(const EIniFile& ini) {
    for (std::uint32_t i = 0; i < ini.SectionCount(); ++i) {
        if (!EIniFile::IsWritableSectionName(ini.SectionNameAt(i))) return false;
        const EIniFile::SectionDesc& section = ini.SectionAt(i);
        for (std::uint32_t k = 0; k < section.Count(); ++k)
            if (!EIniFile::IsWritableKey(section.KeyAt(k))) return false;
    }
    return true;
}

bool SameContent(const EIniFile& a, const EIniFile& b) {
    if (a.SectionCount() != b.SectionCount()) return false;
    for (std::uint32_t i = 0; i < a.SectionCount(); ++i) {
        if (a.SectionNameAt(i) != b.SectionNameAt(i)) return false;
        const EIniFile::SectionDesc& x = a.SectionAt(i);
        const EIniFile::SectionDesc& y = b.SectionAt(i);
        if (x.Count() != y.Count()) return false;
        for (std::uint32_t k = 0; k < x.Count(); ++k) {
            if (x.KeyAt(k) != y.KeyAt(k) || x.ValueAt(k) != y.ValueAt(k)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzScratchDirectory::Instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > EIniFile::kMaxFileSize) return -1;
    const std::string path = FuzzScratchDirectory::Instance().Write("header.ini", data, size);

    EIniFile read(Chaine(path.c_str()));
    FuzzCheck(read.Open(true, false), "any file within the size limit opens");
    const bool writable = AllNamesWritable(read);
    FuzzCheck(read.Close() == writable,
              "a file read is written back unless a name is not writable");
    if (!writable) return 0;

    EIniFile again(Chaine(path.c_str()));
    FuzzCheck(again.Open(true, false), "the file written opens");
    FuzzCheck(SameContent(read, again), "the file written reads back as it was read");
    return 0;
}
