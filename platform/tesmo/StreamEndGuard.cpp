#include "platform/tesmo/StreamEndGuard.h"

#include <cstdlib>

namespace EMapi {

namespace {

mailstream_low* Below(mailstream_low* s) {
    return static_cast<mailstream_low*>(s->data);
}

ssize_t Read(mailstream_low* s, void* buffer, size_t count) {
    const ssize_t got = mailstream_low_read(Below(s), buffer, count);
    return got == 0 && count > 0 ? -1 : got;
}

ssize_t Write(mailstream_low* s, const void* buffer, size_t count) {
    return mailstream_low_write(Below(s), buffer, count);
}

int Close(mailstream_low* s) {
    return mailstream_low_close(Below(s));
}

int Fd(mailstream_low* s) {
    return mailstream_low_get_fd(Below(s));
}

void Free(mailstream_low* s) {
    mailstream_low_free(Below(s));
    std::free(s);
}

void Cancel(mailstream_low* s) {
    mailstream_low_cancel(Below(s));
}

struct mailstream_cancel* CancelOf(mailstream_low* s) {
    return mailstream_low_get_cancel(Below(s));
}

carray* Certificates(mailstream_low* s) {
    return mailstream_low_get_certificate_chain(Below(s));
}

int SetupIdle(mailstream_low* s) {
    return mailstream_low_setup_idle(Below(s));
}

int UnsetupIdle(mailstream_low* s) {
    return mailstream_low_unsetup_idle(Below(s));
}

int InterruptIdle(mailstream_low* s) {
    return mailstream_low_interrupt_idle(Below(s));
}

mailstream_low_driver guardDriver = {Read,      Write,       Close,        Fd,
                                 Free,      Cancel,      CancelOf,     Certificates,
                                 SetupIdle, UnsetupIdle, InterruptIdle};

}  // namespace

mailstream_low* StreamEndGuard::Over(mailstream_low* low) {
    mailstream_low* guard = mailstream_low_new(low, &guardDriver);
    if (guard != nullptr) mailstream_low_set_timeout(guard, mailstream_low_get_timeout(low));
    return guard;
}

bool StreamEndGuard::Guard(mailstream* stream) {
    mailstream_low* guard = Over(mailstream_get_low(stream));
    if (guard == nullptr) return false;
    mailstream_set_low(stream, guard);
    return true;
}

}  // namespace EMapi
