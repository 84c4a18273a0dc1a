#!/usr/bin/env bash
# Two installations of a host on one machine exchange messages both ways
# through the built-in "Local mail" provider, each step a separate run of the
# pylo command with the installation's own settings, site and folder.
#
#   tools/demo/demo.sh PYLO_COMMAND
#
# Everything lives in a temporary directory that is removed at the end: the
# Maildirs of both addresses, each installation's settings and key.
set -euo pipefail

pylo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/pylo-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The mailboxes of both installations are in one local mail root.
export XDG_DATA_HOME=$work/mail-root

# a and b run pylo as installation A or B.
a() { env PYLO_SETTINGS_DIR="$work/a/settings" PYLO_KEY_DIR="$work/a/keys" \
          PYLO_LOCAL_ADDRESS=head-office@demo.example PYLO_APP=Gestion PYLO_SITE=Lausanne \
          PYLO_FOLDER=ACME "$pylo" "$@"; }
b() { env PYLO_SETTINGS_DIR="$work/b/settings" PYLO_KEY_DIR="$work/b/keys" \
          PYLO_LOCAL_ADDRESS=warehouse@demo.example PYLO_APP=Gestion PYLO_SITE=Zurich \
          PYLO_FOLDER=ACME "$pylo" "$@"; }

step() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/   /'; }

# A machine whose providers file declares providers has no built-in "Local
# mail": the demo then declares one of its own for both installations.
if [ -e /etc/xdg/pylo/providers.conf ]; then
    for who in a:head-office b:warehouse; do
        mkdir -p "$work/${who%%:*}/settings"
        printf '[Local mail]\nstore = maildir://%s/pylo/mail/\ntransport = local\naddress = %s\n' \
            "$XDG_DATA_HOME" "${who#*:}@demo.example" >"$work/${who%%:*}/settings/providers.conf"
    done
    a settings set --provider "Local mail" >/dev/null
    b settings set --provider "Local mail" >/dev/null
fi

step "A (head office, Lausanne) and B (warehouse, Zurich) use the built-in local mail"
a providers | indent

step "A sends order R-1001 to B, with the data file order-1001.csv"
mkdir -p "$work/a/outbox" "$work/a/inbox" "$work/b/inbox"
printf 'item;quantity\nchair;12\ntable;3\n' >"$work/a/outbox/order-1001.csv"
a send --to warehouse@demo.example --to-name Warehouse --to-site Zurich \
    --data ORDER --reference R-1001 --subject "Order 1001" \
    --text "Please deliver by Friday." "$work/a/outbox/order-1001.csv" | indent

step "A also sends an invoice, which B's criteria will not take"
a send --to warehouse@demo.example --to-site Zurich --data INVOICE --reference F-77 \
    --subject "Invoice 77" | indent

step "B polls for orders addressed to its own folder (criteria: --own-folder --data ORDER)"
b poll --own-folder --data ORDER | indent

step "B fetches the order, saves its file and deletes the message from its mailbox"
b fetch --own-folder --data ORDER --into "$work/b/inbox" --delete | indent

step "B checks the file against what A sent"
if cmp -s "$work/a/outbox/order-1001.csv" "$work/b/inbox/order-1001.csv"; then
    echo "   order-1001.csv arrived byte for byte ($(wc -c <"$work/b/inbox/order-1001.csv") bytes)"
else
    echo "   order-1001.csv differs from what was sent" >&2
    exit 1
fi

step "B answers A with a delivery note"
printf 'item;delivered\nchair;12\ntable;3\n' >"$work/b/inbox/delivery-1001.csv"
b send --to head-office@demo.example --to-site Lausanne --data DELIVERY \
    --reference R-1001 --subject "Delivery for order 1001" --text "All delivered." \
    "$work/b/inbox/delivery-1001.csv" | indent

step "A fetches the answer"
a fetch --data DELIVERY --into "$work/a/inbox" --delete | indent

step "What is left: B still holds the invoice it did not take, A's mailbox is empty"
b poll | indent
a poll | indent

echo
echo "Done: two messages went A to B (one taken, one left by the criteria), one B to A."
