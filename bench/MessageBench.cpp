// The cost of decoding a received message above GMime: GetMessage +
// GetMessageFiles + PyloMsg::FromMsg of a Maildir mail with a 1 MiB data
// file, against a bare GMime parse of the same mail file that writes the
// attachment out. Both repeat kRepeats times per run; the table gives
// subject / baseline with a target of 1.5. Information for developers, not a
// test: always exits 0.
#include <dirent.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/RatioTable.h"
#include "foundation/Chaine.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace {

using EMapi::EListRecipients;
using EMapi::EMessage;
using EMapi::ERecipient;
using EMapi::ESession;
using EMapi::MapiManager;

constexpr int kRepeats = 20;
constexpr const char* kSender = "sender@site-a.example";
constexpr const char* kReceiver = "receiver@site-b.example";

// The one mail file of the receiver's Maildir.
std::string OnlyMail(const std::string& maildir) {
    for (const char* sub : {"/new", "/cur"}) {
        for (const auto& entry : std::filesystem::directory_iterator(maildir + sub)) {
            return entry.path().string();
        }
    }
    return {};
}

// The bare way: parse with the content left in the file, find the largest
// leaf part and decode it into a file, then remove that file.
bool BareGMime(const std::string& mail, const std::string& out) {
    const int fd = ::open(mail.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    GMimeStream* stream = g_mime_stream_fs_new(fd);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_persist_stream(parser, TRUE);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    bool written = false;
    if (message != nullptr) {
        GMimePartIter* iter = g_mime_part_iter_new(GMIME_OBJECT(message));
        GMimePart* largest = nullptr;
        gint64 size = -1;
        do {
            GMimeObject* part = g_mime_part_iter_get_current(iter);
            if (!GMIME_IS_PART(part)) continue;
            GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
            GMimeStream* raw =
                content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content);
            const gint64 length = raw == nullptr ? 0 : g_mime_stream_length(raw);
            if (length > size) {
                size = length;
                largest = GMIME_PART(part);
            }
        } while (g_mime_part_iter_next(iter));
        g_mime_part_iter_free(iter);
        if (largest != nullptr) {
            const int target = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (target >= 0) {
                GMimeStream* file = g_mime_stream_fs_new(target);
                written = g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(largest),
                                                              file) >= 0;
                g_object_unref(file);
            }
            ::unlink(out.c_str());
        }
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return written;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/pylo-bench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    const std::string data = root + "/data.bin";
    {
        std::ofstream out(data, std::ios::binary);
        std::mt19937_64 random(3);
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
    MapiManager provider;
    provider.SetStore(("maildir://" + root + "/mail").c_str());
    provider.SetTransport("local");

    {
        ESession sender;
        sender->SetProvider(provider);
        sender.SetLoginInfo(kSender, "");
        PyloMsg message;
        message.SetSubject("decode");
        message.SetBody("Une ligne\r\nDeux lignes");
        message.Data() = "Facture";
        message.Recipient().Recipient().SetRecipient("", kReceiver);
        message.AddFile(data.c_str(), false);
        EMessage mail;
        EListRecipients list;
        if (!sender.Logon(false, false, true) || !message.ToMsg(mail, list) ||
            !sender.SendMail(mail, list, false)) {
            std::printf("sending the mail failed: %s\n", sender.LastError().Text());
            return 0;
        }
    }

    ESession receiver;
    receiver->SetProvider(provider);
    receiver.SetLoginInfo(kReceiver, "");
    pylo::Chaine id;
    if (!receiver.Logon(false, false, true) || !receiver.FindNextMessageID(id, false)) {
        std::printf("the mail did not arrive: %s\n", receiver.LastError().Text());
        return 0;
    }
    const std::string mailFile = OnlyMail(root + "/mail/" + kReceiver);
    int decoded = 0, bare = 0;
    pylo::bench::RatioTable table;
    const auto [subject, baseline] = pylo::bench::Medians(
        [&] {
            for (int i = 0; i < kRepeats; ++i) {
                EMessage mail;
                EListRecipients list;
                PyloMsg message;
                if (receiver.GetMessage(id, mail, list, true, true) &&
                    receiver.GetMessageFiles(mail, true) &&
                    message.FromMsg(mail, list.To().IsEmpty() ? ERecipient() : list.To()[0]) &&
                    message.GetFiles(false).Size() == 1 && message.Data() == "Facture") {
                    ++decoded;
                }
            }
        },
        [&] {
            for (int i = 0; i < kRepeats; ++i)
                bare += BareGMime(mailFile, root + "/out.bin") ? 1 : 0;
        },
        5);
    std::printf("decoded %d, bare %d\n", decoded, bare);
    table.Add("Decode, 1 MiB attachment (x20) vs bare GMime parse + write", subject, baseline, 1.5);
    receiver.Logoff();
    std::filesystem::remove_all(root);
    table.Print();
    return 0;
}
