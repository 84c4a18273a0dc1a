// ERecipient: one mail identity, a display name and an address.
//
// A value type. The display name comes first, the address second, as in the
// two-text constructor; both are Windows-1252 text as the mail carries it
// (decoded from RFC 2047 on reading). Nothing is checked here: an address is
// checked where it is used (sending refuses one that is not an address).
// Two recipients are equal when both texts are equal byte for byte.
#pragma once

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class TESMO_EXPORT ERecipient {
public:
    ERecipient();
    ERecipient(const pylo::Chaine& name, const pylo::Chaine& address);

    pylo::Chaine& Name() { return name_; }
    const pylo::Chaine& Name() const { return name_; }
    pylo::Chaine& Address() { return address_; }
    const pylo::Chaine& Address() const { return address_; }

    // Sets both texts; always true.
    bool SetRecipient(const pylo::Chaine& name, const pylo::Chaine& address);

    bool operator==(const ERecipient& other) const;
    bool operator!=(const ERecipient& other) const { return !(*this == other); }

private:
    pylo::Chaine name_;
    pylo::Chaine address_;
};

}  // namespace EMapi
