#!/usr/bin/python3
"""An independent DKIM signer and verifier for the tests: Python's dkim package.

  dkim_tool.py verify MAIL PARTNERS
      Verifies the first DKIM-Signature of MAIL, the keys looked up in the
      partners file PARTNERS (lines "<selector>._domainkey.<domain> <record>")
      instead of DNS. Prints "pass" or "fail" and the signature's d= and a=;
      exits 0 either way, 2 on a usage error.
  dkim_tool.py sign MAIL OUT SELECTOR DOMAIN ALGORITHM PARTNERS
      Signs MAIL with a new key (ALGORITHM ed25519 or rsa), relaxed/relaxed,
      over From, To, Subject, Date and Message-ID, writes the signed mail to
      OUT and the key's partners line to PARTNERS (mode 0600).
"""
import base64
import os
import re
import subprocess
import sys

import dkim


def partner_keys(path):
    keys = {}
    with open(path, "rb") as f:
        for line in f:
            line = line.rstrip(b"\r\n")
            if not line or line[:1] in (b"#", b" ", b"\t"):
                continue
            name, _, record = line.partition(b" ")
            keys[name.lower().rstrip(b".") + b"."] = record.strip()
    return keys


def verify(mail, partners):
    keys = partner_keys(partners)
    message = open(mail, "rb").read()

    def dns(name, timeout=5):
        return keys.get(name.lower().rstrip(b".") + b".")

    d = dkim.DKIM(message)
    try:
        ok = d.verify(dnsfunc=dns)
    except dkim.DKIMException:
        ok = False
    print("pass" if ok else "fail", (d.domain or b"").decode(),
          (d.signature_fields or {}).get(b"a", b"").decode())


def sign(mail, out, selector, domain, algorithm, partners):
    message = open(mail, "rb").read()
    headers = [b"from", b"to", b"subject", b"date", b"message-id"]
    if algorithm == "ed25519":
        from nacl.signing import SigningKey
        key = SigningKey.generate()
        private = base64.b64encode(bytes(key))
        record = b"v=DKIM1; k=ed25519; p=" + base64.b64encode(bytes(key.verify_key))
        alg = b"ed25519-sha256"
    else:
        private = subprocess.run(["openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt",
                                  "rsa_keygen_bits:2048"], check=True,
                                 capture_output=True).stdout
        public = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=private,
                                check=True, capture_output=True).stdout
        record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(public)
        alg = b"rsa-sha256"
    signature = dkim.sign(message, selector.encode(), domain.encode(), private,
                          canonicalize=(b"relaxed", b"relaxed"), signature_algorithm=alg,
                          include_headers=headers)
    with open(out, "wb") as f:
        f.write(signature + message)
    fd = os.open(partners, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(selector.encode() + b"._domainkey." + domain.encode() + b" " + record + b"\n")


def main(argv):
    if len(argv) == 4 and argv[1] == "verify":
        verify(argv[2], argv[3])
    elif len(argv) == 8 and argv[1] == "sign":
        sign(*argv[2:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
