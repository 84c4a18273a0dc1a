#include "platform/tesmo/ERecipient.h"

namespace EMapi {

ERecipient::ERecipient() = default;

ERecipient::ERecipient(const pylo::Chaine& name, const pylo::Chaine& address)
    : name_(name), address_(address) {}

bool ERecipient::SetRecipient(const pylo::Chaine& name, const pylo::Chaine& address) {
    name_ = name;
    address_ = address;
    return true;
}

bool ERecipient::operator==(const ERecipient& other) const {
    return name_ == other.name_ && address_ == other.address_;
}

}  // namespace EMapi
