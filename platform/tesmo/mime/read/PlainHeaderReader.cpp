/*
 * Walks the header block once, line by line, gathering the unfolded values of the four tracked
 * fields, then puts each through its own strict check: ReadFrom for From, DateScanner for Date, a
 * few searches for Subject. IsPlain runs while the values are gathered, so the later steps meet no
 * control byte but the tab and the fold mark that Read itself adds to From. The first doubt
 * returns false, and mail_r is written only after the last check has passed.
 */
#include "platform/tesmo/mime/read/PlainHeaderReader.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/tesmo/mime/read/MimeScan.h"

namespace EMapi {

namespace {

// The Unix epoch in seconds on the scale of ETimeStamp, whose ticks are 10000000 to the second:
// Unix second 0 becomes tick 621355968000000000.
constexpr std::int64_t kUnixEpochSeconds = 62135596800LL;

// Folds only a, and only its ASCII letters, whatever the locale: b must be given in lower case, or
// it never matches.
bool EqualsNoCase(std::string_view a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// One field's value, unfolded: the line ends of its continuation lines
// dropped, the rest kept.
struct Field {
    std::string value;
    // Tells an absent field from an empty one: a mail without From passes, an empty From does not.
    // It also catches a field given twice.
    bool seen = false;
};

// The cast matters where char is signed: a byte of 0x80 or more would be negative and compare as a
// control character.
bool IsPlain(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u >= 0x7F) return false;
    }
    return true;
}

// The line end of a fold in From, kept as this mark: GMime keeps a fold
// inside a display name in the name.
constexpr char kFold = '\n';

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == kFold;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

pylo::Chaine Text(std::string_view text) {
    return pylo::Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

// A field name of RFC 5322: printable ASCII but the colon. GMime takes a
// header whose first line names its field otherwise (a NUL, a control byte)
// for no header at all, the lines after it for body text.
bool IsFieldName(std::string_view name) {
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E) return false;
    }
    return !name.empty();
}

// Needs text that IsPlain has passed: strchr also finds the end of its list, so a NUL would count
// as an atom character.
bool IsAtomChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// local@domain, both dot-atoms (no quoted local part, no domain literal).
bool IsPlainAddress(std::string_view text) {
    // The first @ splits the address; a second one falls into the domain, where it is no atom
    // character and is refused.
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return false;
    auto dotAtom = [](std::string_view part) {
        if (part.empty() || part.front() == '.' || part.back() == '.') return false;
        char previous = 0;
        for (const char c : part) {
            // A dot is refused only right after another dot, any other character when it is no
            // atom character: "a.b" passes, "a..b" does not.
            if (c == '.' ? previous == '.' : !IsAtomChar(c)) return false;
            previous = c;
        }
        return true;
    };
    if (!dotAtom(text.substr(0, at)) || !dotAtom(text.substr(at + 1))) return false;
    // GMime decodes an internationalised domain ("xn--" labels) to Unicode.
    for (std::size_t i = at + 1; i + 4 <= text.size(); ++i) {
        // Looks only where a label starts: "a@xn--p.de" is refused, "a@foxn--p.de" is not.
        if ((i == at + 1 || text[i - 1] == '.') && EqualsNoCase(text.substr(i, 4), "xn--")) {
            return false;
        }
    }
    return true;
}

// A display name of atoms separated by single blanks.
bool IsPlainName(std::string_view text) {
    // blank holds whether a blank would be wrong here: at the start and after another blank. At
    // the end it tells of a trailing blank. A dot is no atom character, so "J. Doe" goes the full
    // way.
    if (text.empty()) return false;
    bool blank = true;  // no blank first
    for (const char c : text) {
        if (c == ' ') {
            if (blank) return false;
            blank = true;
        } else if (IsAtomChar(c) && c != '=') {
            blank = false;
        } else {
            return false;
        }
    }
    return !blank;
}

bool ReadFrom(std::string_view value, ERecipient& from_r) {
    value = Trim(value);
    if (value.find('\t') != std::string_view::npos) return false;
    if (value.empty() || value.back() != '>') {
        if (!IsPlainAddress(value)) return false;
        from_r = ERecipient(pylo::Chaine(), Text(value));
        return true;
    }
    const std::size_t open = value.find('<');
    if (open == std::string_view::npos) return false;
    const std::string_view address = value.substr(open + 1, value.size() - open - 2);
    const std::string_view name = Trim(value.substr(0, open));
    if (!IsPlainAddress(address)) return false;
    if (!name.empty() && !IsPlainName(name)) return false;
    from_r = ERecipient(Text(name), Text(address));
    return true;
}

// Parses "[Day, ]DD Mon YYYY HH:MM[:SS] zone [(comment)]" into Unix seconds.
class DateScanner {
public:
    // Keeps a view, not a copy: the text must outlive the scanner.
    explicit DateScanner(std::string_view text) : text_(text) {}

    // Runs forward through the text without going back: a helper that fails leaves pos_ where it
    // was, which is what lets optional pieces be tried and passed over. seconds_r is set only on
    // success.
    bool Read(std::int64_t& seconds_r) {
        Blanks();
        if (Alpha(3)) {
            const std::string_view day = Last();
            // The weekday must be a known name with a comma after it, but is not compared with the
            // date.
            if (!IsOneOf(day, "Mon Tue Wed Thu Fri Sat Sun") || !Char(',')) return false;
            Blanks();
        }
        int day = 0, year = 0, hour = 0, minute = 0, second = 0;
        if (!Number(1, 2, day) || !Blanks() || !Alpha(3)) return false;
        const int month = Month(Last());
        if (month == 0 || !Blanks() || !Number(4, 4, year) || !Blanks() || !Number(2, 2, hour) ||
            !Char(':') || !Number(2, 2, minute)) {
            return false;
        }
        // Seconds may be absent and then count as 0, but a colon must have two digits after it.
        if (Char(':') && !Number(2, 2, second)) return false;
        if (!Blanks()) return false;
        int offset = 0;  // minutes east of UTC
        if (Char('+') || Char('-')) {
            const bool east = text_[pos_ - 1] == '+';
            int zone = 0;
            // GLib takes an offset of 24 hours or more for no zone (UTC).
            if (!Number(4, 4, zone) || zone / 100 > 23 || zone % 100 >= 60) return false;
            // The four digits are hours and minutes, not one number: "+0530" reads as 530 and
            // gives 5 * 60 + 30 = 330, "-0330" gives -210.
            offset = (zone / 100 * 60 + zone % 100) * (east ? 1 : -1);
        } else if (!Alpha(2) && !Alpha(3)) {
            return false;
        } else if (Last() != "GMT" && Last() != "UT") {
            return false;
        }
        const bool blank = Blanks();
        if (pos_ < text_.size()) {
            // One comment, "(UTC)" say, and nothing after it; GMime takes a
            // zone with a comment right after it for no zone.
            if (!blank || text_[pos_] != '(' || text_.back() != ')') return false;
            // The opening and closing brackets are two different bytes here, so the length cannot
            // wrap. Nested comments and escapes are refused.
            const std::string_view comment = text_.substr(pos_ + 1, text_.size() - pos_ - 2);
            if (comment.find_first_of("()\\") != std::string_view::npos) return false;
        }
        // Month has already given 1 to 12, as DaysIn needs. A leap second (60) is refused too.
        if (day < 1 || day > DaysIn(month, year) || year < 1970 || hour > 23 || minute > 59 ||
            second > 59) {
            return false;
        }
        // Local time less the offset is UTC: 1 Jan 1970 05:30 +0530 gives 19800 - 330 * 60 = 0.
        // The day count is 64-bit, which keeps the product from overflowing an int.
        seconds_r = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                    offset * 60;
        return true;
    }

private:
    bool Blanks() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
        return pos_ > start;
    }
    bool Char(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Takes a run of letters only when the whole run is n long, so "June" is not read as "Jun"
    // with a letter left over.
    bool Alpha(std::size_t n) {
        std::size_t end = pos_;
        while (end < text_.size() && ((text_[end] >= 'a' && text_[end] <= 'z') ||
                                      (text_[end] >= 'A' && text_[end] <= 'Z'))) {
            ++end;
        }
        if (end - pos_ != n) return false;
        last_ = text_.substr(pos_, n);
        pos_ = end;
        return true;
    }
    std::string_view Last() const { return last_; }
    bool Number(std::size_t min, std::size_t max, int& value_r) {
        std::size_t end = pos_;
        int value = 0;
        // Reads one digit beyond max, enough to see that a run is too long: "20245" for a year
        // gives n = 5 and is refused, not cut to 2024. The bound also keeps value from
        // overflowing.
        while (end < text_.size() && end - pos_ < max + 1 && text_[end] >= '0' &&
               text_[end] <= '9') {
            value = value * 10 + (text_[end] - '0');
            ++end;
        }
        const std::size_t n = end - pos_;
        if (n < min || n > max) return false;
        value_r = value;
        pos_ = end;
        return true;
    }
    static bool IsOneOf(std::string_view word, std::string_view list) {
        // Words are three letters and one separator, hence steps of 4. The comparison is
        // case-sensitive: "mon" is refused.
        for (std::size_t i = 0; i + 3 <= list.size(); i += 4) {
            if (list.substr(i, 3) == word) return true;
        }
        return false;
    }
    static int Month(std::string_view name) {
        static constexpr std::string_view kMonths =
            "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
        for (int i = 0; i < 12; ++i) {
            if (kMonths.substr(static_cast<std::size_t>(i) * 4, 3) == name) return i + 1;
        }
        return 0;
    }
    // month must be 1 to 12, since it indexes the table.
    static int DaysIn(int month, int year) {
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return month == 2 && leap ? 29 : kDays[month - 1];
    }
    // Days since 1970-01-01 of a proleptic Gregorian date.
    static std::int64_t DaysFromCivil(int y, int m, int d) {
        // Counts years from March, so that the leap day comes last: January and February belong to
        // the year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
        // 146097 + 135080 - 719468 = 0.
        y -= m <= 2;
        const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
        const std::int64_t yoe = y - era * 400;
        const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    }

    std::string_view text_;
    // The letters the last successful Alpha took; a failed one leaves them as they were.
    std::string_view last_;
    std::size_t pos_ = 0;
};

}  // namespace

bool PlainHeaderReader::Read(std::string_view header, EMessage& mail_r) {
    Field subject, from, date, messageId;
    Field* current = nullptr;  // the tracked field the next continuation belongs to
    bool inField = false;      // a field of any kind is open
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find('\n', pos);
        if (end == std::string_view::npos) end = header.size();
        std::string_view line = header.substr(pos, end - pos);
        // Without a final LF, end is the size and pos goes one beyond it, which ends the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            // A continuation with no field before it. One that follows an untracked field is
            // skipped unchecked.
            if (!inField) return false;
            if (current != nullptr) {
                if (!IsPlain(line)) return false;
                if (current == &from) current->value.push_back(kFold);
                // The blank that starts the line is kept, so "a" continued by " b" reads "a b".
                current->value.append(line);
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        const std::string_view name = line.substr(0, colon);
        if (!IsFieldName(name)) return false;
        inField = true;
        current = EqualsNoCase(name, "subject")      ? &subject
                  : EqualsNoCase(name, "from")       ? &from
                  : EqualsNoCase(name, "date")       ? &date
                  : EqualsNoCase(name, "message-id") ? &messageId
                                                     : nullptr;
        if (current == nullptr) continue;
        if (current->seen) return false;
        current->seen = true;
        const std::string_view value = line.substr(colon + 1);
        if (!IsPlain(value)) return false;
        current->value.assign(value);
    }

    // A From longer than the full read keeps of it (MimeScan.h) is read the
    // full way, cut as the full read cuts it.
    if (from.value.size() > MimeScan::kMaxAddressBytes) return false;
    ERecipient originator;
    if (from.seen && !ReadFrom(from.value, originator)) return false;
    std::int64_t seconds = 0;
    if (date.seen && !DateScanner(date.value).Read(seconds)) return false;
    const std::string_view subjectText = Trim(subject.value);
    // Inner runs of blanks are refused, and a fold can make one: "a " continued by " b" gives "a
    // b".
    if (subjectText.find("=?") != std::string_view::npos ||
        subjectText.find('\t') != std::string_view::npos ||
        subjectText.find("  ") != std::string_view::npos) {
        return false;
    }

    std::string id = messageId.value;
    for (char& c : id) {
        if (c == '\t') c = ' ';
    }
    // From here on nothing can return false, so a refused header never leaves mail_r half filled.
    mail_r.Subject() = Text(subjectText);
    mail_r.Originator() = originator;
    mail_r.MessageId() = Text(Trim(id));
    mail_r.Date() = date.seen
                        ? pylo::ETimeStamp::FromTicks((seconds + kUnixEpochSeconds) * 10000000LL)
                        : pylo::ETimeStamp();
    return true;
}

}  // namespace EMapi
