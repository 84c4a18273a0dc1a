#include "platform/tesmo/providers/ProvidersFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/tesmo/providers/ProviderFields.h"

namespace EMapi {
namespace {

using pylo::Chaine;
using pylo::PTableau;

// Windows-1252 bytes 0x80 to 0x9F, as Unicode code points (0 where unused).
constexpr char32_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char ToWindows1252(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    for (int i = 0; i < 32; ++i)
        if (kHighControls[i] != 0 && kHighControls[i] == cp) return static_cast<char>(0x80 + i);
    return '?';
}

// Decodes one UTF-8 character at text[i], moving i past it; false when the
// bytes there are not well-formed UTF-8.
bool DecodeUtf8(std::string_view text, std::size_t& i, char32_t& cp) {
    const unsigned char first = static_cast<unsigned char>(text[i]);
    int extra;
    char32_t min;
    if (first < 0x80) {
        cp = first;
        ++i;
        return true;
    } else if ((first & 0xE0) == 0xC0) {
        extra = 1, cp = first & 0x1F, min = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        extra = 2, cp = first & 0x0F, min = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        extra = 3, cp = first & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (i + static_cast<std::size_t>(extra) >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((c & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

Chaine Bytes(std::string_view s) {
    return Chaine(s.data(), static_cast<std::uint32_t>(s.size()));
}

// One section being read.
struct Section {
    bool open = false;  // a valid header was seen
    Chaine name;
    ProviderFields fields;
};

void Finish(Section& section, PTableau<MapiManager>& list_r) {
    if (section.open) {
        MapiManager manager;
        if (manager.SetName(section.name) && section.fields.Apply(manager, /*strict=*/false))
            ProvidersFile::Merge(manager, list_r);
    }
    section = Section();
}

bool ReadWhole(const Chaine& path, std::string& out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<unsigned long long>(st.st_size) <= ProvidersFile::kMaxSize;
    char buffer[16384];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        ok = out.size() <= ProvidersFile::kMaxSize;  // it grew while being read
    }
    close(fd);
    return ok;
}

}  // namespace

Chaine ProvidersFile::FromUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        if (!DecodeUtf8(text, i, cp)) return Bytes(text);
        out += ToWindows1252(cp);
    }
    return Bytes(out);
}

void ProvidersFile::Merge(const MapiManager& manager, PTableau<MapiManager>& list_r) {
    for (std::uint32_t i = 0; i < list_r.Size(); ++i) {
        if (list_r.At(i).Name().EqualsNoCase(manager.Name())) {
            list_r[i] = manager;
            return;
        }
    }
    list_r.Append(manager);
}

void ProvidersFile::Parse(std::string_view text, PTableau<MapiManager>& list_r) {
    if (text.find('\0') != std::string_view::npos) return;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Section section;
    bool skipping = false;  // after a malformed header, up to the next one
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = Trim(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            Finish(section, list_r);
            const std::size_t close = line.find(']');
            const std::string_view name = close == std::string_view::npos
                                              ? std::string_view()
                                              : Trim(line.substr(1, close - 1));
            skipping = name.empty();
            if (!skipping) {
                section.open = true;
                section.name = FromUtf8(name);
            }
            continue;
        }
        if (skipping || !section.open) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view value = Trim(line.substr(equals + 1));
        ProviderFields::Field* field =
            section.fields.Find(key.data(), static_cast<std::uint32_t>(key.size()));
        if (field == nullptr) continue;  // unknown keys are ignored
        field->present = true;
        // Texts for people are converted; paths and URLs stay bytes.
        const bool forPeople = field == &section.fields.Of("login") ||
                               field == &section.fields.Of("address") ||
                               field == &section.fields.Of("display-name");
        field->value = forPeople ? FromUtf8(value) : Bytes(value);
    }
    Finish(section, list_r);
}

void ProvidersFile::Read(const Chaine& path, PTableau<MapiManager>& list_r) {
    std::string text;
    if (path.IsEmpty() || !ReadWhole(path, text)) return;
    Parse(text, list_r);
}

}  // namespace EMapi
