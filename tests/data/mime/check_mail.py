# Reads a mail with Python's standard e-mail parser and reports what it saw,
# one line per item, as hexadecimal bytes so the test can compare them:
#   defects N          the number of defects found in all parts
#   subject HEX        the decoded subject, UTF-8
#   from HEX / to HEX / cc HEX   the decoded header values, UTF-8
#   from-name HEX / to-name HEX / cc-name HEX   the display name of each
#                      address of that field, in order, UTF-8
#   body HEX           the decoded bytes of the text/plain body
#   attachment HEX     the file name (UTF-8); its decoded bytes go to
#                      <output directory>/<index>
# Usage: python3 check_mail.py MAILFILE OUTPUTDIR
import email
import email.policy
import os
import sys


def hexof(text):
    return text.encode("utf-8").hex()


with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)

defects = 0
for part in message.walk():
    defects += len(part.defects)
    for value in part.values():
        defects += len(getattr(value, "defects", ()))
print("defects", defects)
print("subject", hexof(str(message.get("Subject", ""))))
for name in ("From", "To", "Cc", "Bcc"):
    if name in message:
        print(name.lower(), hexof(str(message[name])))
        for address in message[name].addresses:
            print(name.lower() + "-name", hexof(address.display_name))
index = 0
for part in message.walk():
    if part.is_multipart():
        continue
    payload = part.get_payload(decode=True) or b""
    if part.get_content_disposition() == "attachment":
        with open(os.path.join(sys.argv[2], str(index)), "wb") as out:
            out.write(payload)
        print("attachment", hexof(part.get_filename() or ""))
        index += 1
    else:
        print("charset", part.get_content_charset())
        print("body", payload.hex())
