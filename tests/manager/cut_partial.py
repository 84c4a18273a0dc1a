#!/usr/bin/python3
"""Cuts a mail into message/partial mails, as RFC 2046 section 5.2.2 says,
with Python's own email package: a cutter that shares no code with Pylo's,
so that the joining side is tested against another reading of the RFC.

    cut_partial.py WHOLE OUT_DIR FRAGMENT_BYTES

WHOLE is the whole mail (CR LF lines). Each part n of T is written to
OUT_DIR/part-n.eml. The whole mail is broken at line ends into fragments of
at most FRAGMENT_BYTES (a longer line is a fragment of its own). Every part
carries the whole mail's header fields but for Content-*, Subject,
Message-ID, Encrypted and MIME-Version (RFC 2046 takes those from the
enclosed header when it joins), then a Subject of its own ending
"(part n/T)", a new Message-ID, MIME-Version and
Content-Type: message/partial with id, number and total. Part 1 also carries
X-Pylo-Whole-SHA256, the SHA-256 of the whole mail in hexadecimal, which is
what a Pylo receiver checks the joined mail against.
"""
import email.message
import email.parser
import email.policy
import hashlib
import os
import sys
import uuid

ENCLOSED_ONLY = ("subject", "message-id", "encrypted", "mime-version")


def fragments(whole, size):
    lines = whole.splitlines(keepends=True)
    current = b""
    for line in lines:
        if current and len(current) + len(line) > size:
            yield current
            current = b""
        current += line
    if current:
        yield current


def main():
    whole_path, out_dir, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(whole_path, "rb") as f:
        whole = f.read()
    header = email.parser.BytesHeaderParser(policy=email.policy.compat32).parsebytes(whole)
    subject = header.get("Subject", "")
    set_id = str(header.get("Message-ID", "")).strip().strip("<>") or uuid.uuid4().hex
    pieces = list(fragments(whole, size))
    digest = hashlib.sha256(whole).hexdigest()
    policy = email.policy.compat32.clone(linesep="\r\n", max_line_length=0)
    for number, piece in enumerate(pieces, start=1):
        part = email.message.Message(policy=policy)
        for name, value in header.items():
            lowered = name.lower()
            if lowered.startswith("content-") or lowered in ENCLOSED_ONLY:
                continue
            part[name] = value
        part["Subject"] = "%s (part %d/%d)" % (subject, number, len(pieces))
        part["Message-ID"] = "<%s@cutter.example>" % uuid.uuid4().hex
        part["MIME-Version"] = "1.0"
        part["Content-Type"] = 'message/partial; id="%s"; number=%d; total=%d' % (
            set_id, number, len(pieces))
        if number == 1:
            part["X-Pylo-Whole-SHA256"] = digest
        # The header folded by the email package's policy; the fragment after
        # it as it is, byte for byte, since RFC 2046 joins the bodies unchanged.
        head = b"".join(policy.fold_binary(name, value) for name, value in part.items())
        head += b"\r\n"
        with open(os.path.join(out_dir, "part-%d.eml" % number), "wb") as f:
            f.write(head + piece)


if __name__ == "__main__":
    main()
