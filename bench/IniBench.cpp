// Reading an INI file with EIniFile against reading its bytes alone.
//
// A received message's PYLO.ini is read once per mail a scan looks at, so
// what EIniFile adds above the system's open and read is paid per mail. The
// subject opens and loads a PYLO.ini of the usual size (a dozen values,
// under a kilobyte) and of 64 KiB (a long text); the baseline opens the
// same file, reads it whole and counts its lines. EIniFile makes the strings
// of a section when it is first used, so a caller that reads a few sections
// pays for those alone; the rows "and every value" also read each value once,
// which makes the strings of every section. Information for developers, not
// a test: the program always exits 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchmarkRatios.h"
#include "foundation/Chaine.h"
#include "platform/pavrin/EIniFile.h"

namespace {

// A PYLO.ini as a sender writes it, with textLines lines of text.
std::string IniText(int textLines) {
    std::string text =
        "[General]\r\nOperation=ORDER\r\nReference=CMD-2026-000417\r\nVersion=3\r\n"
        "Subject=Commande de fournitures\r\nData=ORDER\r\n\r\n"
        "[From]\r\nApplication=FACTU\r\nSite=PARIS\r\nFolder=BETA\r\nCode=0001\r\n"
        "Address=site-a@example.com\r\n\r\n"
        "[To]\r\nApplication=GESCOM\r\nSite=LYON\r\nFolder=ACME\r\nCode=0002\r\n"
        "Address=site-b@example.com\r\n\r\n"
        "[Files]\r\nCount=2\r\nFile1=commande.csv\r\nFile2=conditions.pdf\r\n\r\n[Text]\r\n";
    for (int i = 1; i <= textLines; ++i) {
        text += "Line" + std::to_string(i) + "=Ligne de texte numero " + std::to_string(i) +
                " de la commande, avec ses details\r\n";
    }
    return text;
}

struct Files {
    std::string directory;
    std::string small;
    std::string large;
};

const Files& TheFiles() {
    static const Files files = [] {
        char pattern[] = "/tmp/pylo-ini-bench-XXXXXX";
        Files made;
        if (::mkdtemp(pattern) == nullptr) std::abort();
        made.directory = pattern;
        made.small = made.directory + "/small.ini";
        made.large = made.directory + "/large.ini";
        std::ofstream(made.small, std::ios::binary) << IniText(2);
        std::ofstream(made.large, std::ios::binary) << IniText(900);
        return made;
    }();
    return files;
}

void IniRead(benchmark::State& state, const std::string& path) {
    const pylo::Chaine name(path.c_str());
    for (auto _ : state) {
        EIniFile ini(name);
        if (!ini.Open(true, false)) state.SkipWithError("cannot read the file");
        benchmark::DoNotOptimize(ini.SectionCount());
    }
}

void IniReadAll(benchmark::State& state, const std::string& path) {
    const pylo::Chaine name(path.c_str());
    for (auto _ : state) {
        EIniFile ini(name);
        if (!ini.Open(true, false)) state.SkipWithError("cannot read the file");
        std::uint32_t length = 0;
        for (std::uint32_t i = 0; i < ini.SectionCount(); ++i) {
            const EIniFile::SectionDesc& section = ini.SectionAt(i);
            for (std::uint32_t k = 0; k < section.Count(); ++k)
                length += section.ValueAt(k).Length();
        }
        benchmark::DoNotOptimize(length);
    }
}

void PlainRead(benchmark::State& state, const std::string& path) {
    std::string bytes;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) state.SkipWithError("cannot open the file");
        bytes.clear();
        char buffer[16384];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
        ::close(fd);
        std::size_t lines = 0;
        for (const char c : bytes) lines += c == '\n';
        benchmark::DoNotOptimize(lines);
    }
}

std::vector<pylo::bench::RatioPair> Pairs() {
    return {
        {"EIniFile open + load, PYLO.ini of 0.6 KiB vs read + count lines", "EIniFile/Small",
         "PlainRead/Small", 0.0},
        {"EIniFile open + load, PYLO.ini of 64 KiB vs read + count lines", "EIniFile/Large",
         "PlainRead/Large", 4.0},
        {"EIniFile open + load and every value, 0.6 KiB vs read + count lines", "EIniFileAll/Small",
         "PlainRead/Small", 0.0},
        {"EIniFile open + load and every value, 64 KiB vs read + count lines", "EIniFileAll/Large",
         "PlainRead/Large", 0.0},
    };
}

}  // namespace

int main(int argc, char** argv) {
    const Files& files = TheFiles();
    benchmark::RegisterBenchmark("EIniFile/Small", IniRead, files.small);
    benchmark::RegisterBenchmark("PlainRead/Small", PlainRead, files.small);
    benchmark::RegisterBenchmark("EIniFile/Large", IniRead, files.large)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("PlainRead/Large", PlainRead, files.large)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("EIniFileAll/Small", IniReadAll, files.small);
    benchmark::RegisterBenchmark("EIniFileAll/Large", IniReadAll, files.large)
        ->Unit(benchmark::kMicrosecond);
    const int status = pylo::bench::RunWithRatioTable(argc, argv, Pairs(), "0.2");
    std::error_code error;
    std::filesystem::remove_all(files.directory, error);
    return status;
}
