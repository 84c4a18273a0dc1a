// Helpers of the MIME tests: a scratch directory, whole files, and a mail
// text read through MimeReader.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/ChaineFile.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/mime/read/MimeReader.h"

namespace EMapi::testing_mime {

inline std::string Str(const pylo::Chaine& text) {
    return std::string(text.Text(), text.Length());
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A directory of its own under the temporary directory, removed with all it
// holds at the end.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = std::string(pylo::TempDirectory().Text()) + "mime-test-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr) path_ = name.data();
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The mail text, as a file, read with ReadMessage (attachments listed).
struct ReadResult {
    bool ok = false;
    EMessage mail;
    EListRecipients list;
    pylo::Chaine error;
};

inline ReadResult ReadMailFile(const std::string& path) {
    ReadResult result;
    result.ok = MimeReader::ReadMessage(path, result.mail, &result.list, true, result.error);
    return result;
}

}  // namespace EMapi::testing_mime
