// EIniFile: an INI file held in memory, read whole on Open and written whole
// on Close. Exported by libpavrin.so.
//
// The message code reads the PYLO.ini attachment of a received message with
// it, and writes the one of a message to send; hosts use it for their own INI
// files. An EIniFile holds its file's full path, whether it is open, and its
// sections by name. Section names and keys are matched without regard to case
// (the system's folding, Chaine::CompareNoCase): "General" and "GENERAL" are
// one section, and the spelling used first is the one kept and written.
//
// Text form. A Windows INI file in Windows-1252: the bytes of names and values
// are written as they are, without any conversion.
//
//   [Section]          a section header
//   Key=Value          a value of the section above
//
// Writing. Sections and keys come in their stored order (the dictionary's
// order, CompareNoCase); every line ends with CR LF and a blank line separates
// two sections. A value is written so that a Windows reader
// (GetPrivateProfileString) reads it unchanged. That reader takes a value as
// it stands, drops the blanks around it and then one pair of enclosing
// quotes, double or single, and knows no escape: a backslash is a plain
// character there, as are quotes inside a value, "=", ";", "[" and "]". So a
// value is written verbatim after the "=", except
//   - one that is itself enclosed in a pair of quotes, or starts or ends with
//     a blank (a space, a tab, a vertical tab or a form feed), which is put
//     between double quotes, Key=" value";
//   - one that holds a CR or LF, which a Windows reader cannot hold, and is
//     written in the escaped form, after a comment line that says so:
//       ; escaped value: \\ \" \r \n
//       Key="..."   with  \\  \"  \r  \n  standing for  \  "  CR  LF
//     A Windows reader skips the comment and shows the escapes as they are.
// Any value therefore reads back exactly as it was, and no value can add a
// line, hence never a section or a key. A name that would not read back as
// itself makes Close fail (see IsWritableSectionName and IsWritableKey).
//
// Reading is lenient, and never fails because of what a line says:
//   - a UTF-8 byte-order mark at the start of the file is skipped;
//   - lines end with LF or CR LF; blanks around names, around the "=" and at
//     the end of a line are ignored; blank lines are ignored;
//   - a line whose first non-blank character is ";" is a comment;
//   - "[name]" opens a section; what follows the first "]" is ignored; a line
//     starting with "[" without a "]" or with an empty name is malformed, and
//     the keys after it are ignored up to the next header;
//   - a key line is split at its first "=", so a ";" after it is part of the
//     value; a line without "=" or with an empty key is malformed and skipped;
//     a line holding a zero byte is malformed, a header as well as a key;
//   - keys before any section header are ignored;
//   - a value is read as a Windows reader reads it: as it stands, with one
//     pair of enclosing quotes (double or single) taken off, backslashes and
//     inner quotes kept; "C:\temp\new" reads as C:\temp\new, whatever letters
//     follow the backslashes. The one exception is a value in the escaped
//     form on the line right after the comment "; escaped value: ..." above,
//     read with its escapes (a value there that is not in that form is read
//     as any other). Earlier versions wrote the escaped form without the
//     comment; such a value now reads as a Windows reader reads it;
//   - a key that occurs twice in a section: the last value wins. A section
//     header that occurs twice: the keys of both go into the one section.
//
// Limits. A file larger than kMaxFileSize cannot be opened for reading: the
// file may come from the network. Writing has no limit.
//
// From bytes. LoadBytes reads the text of a file held in memory (an
// attachment decoded without writing it) by the same rules and limit as
// Open(true, ...) reads a file of those bytes: the same sections and values.
//
// Strings on first use. Open(true, ...) reads every line, sorts the values
// of each section and keeps the file's text; the keys and values of a
// section become strings when the section is first used (any call on its
// SectionDesc, a copy of it included, and Close). A caller that reads a few
// sections of a long file pays for the strings of those alone. What is read
// does not depend on it: every value is there as the rules above say, and
// the text goes when the last section that needs it has made its strings or
// is gone.
//
// Threads. Lookups move the dictionaries' search cursor, const ones included,
// and the first use of a section makes its strings: one EIniFile is used by
// one thread at a time. The Chaine values it hands out may go to other
// threads freely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Chaine.h"
#include "foundation/FDictionnaryNoCase.h"
#include "platform/pavrin/PavrinExport.h"

class PAVRIN_EXPORT EIniFile {
public:
    // One section: its values by key, keys matched without regard to case.
    // A value type; a copy or an assignment makes the target hold exactly the
    // values of the source (copies share their storage until one changes).
    class PAVRIN_EXPORT SectionDesc {
    public:
        using Values = pylo::FDictionnaryNoCase<pylo::Chaine>;

        SectionDesc();
        SectionDesc(const SectionDesc& other);
        SectionDesc& operator=(const SectionDesc& other);
        ~SectionDesc();

        // The value stored under key, created empty when absent; assigning
        // through the reference sets it. Use the reference at once: a copy of
        // the section taken while it is held shares the storage it points
        // into.
        pylo::Chaine& NamedLine(const pylo::Chaine& key);
        // A copy of the value stored under key, empty when absent (nothing is
        // created).
        pylo::Chaine operator[](const pylo::Chaine& key) const;
        bool HasKey(const pylo::Chaine& key) const;

        // The values in their stored order, for iteration.
        std::uint32_t Count() const;
        const pylo::Chaine& KeyAt(std::uint32_t i) const;
        const pylo::Chaine& ValueAt(std::uint32_t i) const;
        const Values& AllValues() const;

    private:
        friend class EIniFile;  // Load hands it the lines it read

        struct Lines;  // what Load read: the file's text and each section's lines

        // Makes the strings of the lines read, the first time.
        void Build() const {
            if (lines_ != nullptr) BuildFromLines();
        }
        void BuildFromLines() const;

        mutable Values values_;
        // The lines not made into strings yet, lines_->lines[first_, first_ +
        // count_); null once they are made, and for a section not read.
        mutable std::shared_ptr<const Lines> lines_;
        mutable std::uint32_t first_ = 0;
        mutable std::uint32_t count_ = 0;
    };

    using Sections = pylo::FDictionnaryNoCase<SectionDesc>;

    // The largest file Open(true, ...) reads: 1 MiB.
    static constexpr std::uint32_t kMaxFileSize = 1u << 20;

    // No file name, closed, no sections.
    EIniFile();
    explicit EIniFile(const pylo::Chaine& fileName);
    // Writes nothing: what is not closed is dropped.
    virtual ~EIniFile();
    EIniFile(const EIniFile&) = delete;
    EIniFile& operator=(const EIniFile&) = delete;

    // Sets the full path of the file. Refused (false, nothing changes) while
    // the file is open.
    bool SetFileName(const pylo::Chaine& fileName);
    const pylo::Chaine& FileName() const;
    bool IsOpen() const;

    // Opens the named file; true when it can be used, and the file is then
    // open. The file name must be a full path (starting with "/").
    //   load true:  the sections held are dropped and the file's sections and
    //               values are loaded. It fails when the file is not a regular
    //               file, is larger than kMaxFileSize or cannot be read; it
    //               also fails when the file does not exist, unless
    //               missingIsEmpty is true, in which case an absent file opens
    //               as an empty one. After a failure no section is held.
    //   load false: prepares to write: nothing is read and the sections held
    //               are kept. It fails when Close could not write the file:
    //               the name is a directory or its directory does not accept a
    //               new file. missingIsEmpty plays no part.
    // Opening a file that is already open opens it afresh.
    bool Open(bool load, bool missingIsEmpty);

    // Loads text as Open(true, false) loads a file holding exactly those
    // bytes: the sections held are dropped and the text's are loaded; false, with
    // no section held, when text is larger than kMaxFileSize. The file name
    // plays no part and the file stays closed (IsOpen false): what is loaded
    // is there to read, and Open(false, ...) then Close write it as ever.
    bool LoadBytes(std::string text);

    // Writes every section and value to the named file and closes it. The text
    // goes to a new file in the same directory, is flushed to the disk and
    // renamed over the named file, so the file holds its old content or the
    // new one, never a part; an existing file's permission bits are kept, a
    // new file gets 0600, and a link of that name is replaced, not followed.
    // False, with nothing written, when the file is not open, when a section
    // name or a key is not writable, or when the system refuses; the file is
    // closed all the same and the sections stay in memory.
    bool Close();

    // The section of that name, created empty when absent. The reference
    // stays valid until the next Open(true, ...), as long as AllSections() is
    // not copied meanwhile (the copy would share the storage it points into).
    SectionDesc& Section(const pylo::Chaine& name);
    // Whether the section exists; creates nothing.
    bool HasSection(const pylo::Chaine& name) const;
    // The section of that name, or null; creates nothing.
    const SectionDesc* FindSection(const pylo::Chaine& name) const;

    // The sections in their stored order, for iteration.
    std::uint32_t SectionCount() const;
    const pylo::Chaine& SectionNameAt(std::uint32_t i) const;
    const SectionDesc& SectionAt(std::uint32_t i) const;
    const Sections& AllSections() const;

    // Whether a name reads back as itself: not empty, no CR or LF, no blank at
    // either end, not starting with ";" or "["; and no "]" in a section name,
    // no "=" in a key.
    static bool IsWritableSectionName(const pylo::Chaine& name);
    static bool IsWritableKey(const pylo::Chaine& key);

private:
    bool Load(bool missingIsEmpty);
    // Loads the sections of text, a file's whole bytes.
    void LoadText(std::string text);

    pylo::Chaine fileName_;
    bool open_ = false;
    Sections sections_;
};
