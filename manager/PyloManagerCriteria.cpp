// PyloManager's selection criteria, and the test of a message against them.
#include "manager/PyloManager.h"

#include "foundation/AppIdentity.h"
#include "foundation/TextLines.h"
#include "message/PyloMsg.h"
#include "message/PyloRecipient.h"

using pylo::Chaine;

namespace {

// Sets, or with an empty string removes, the test of key; a new key goes
// after the existing ones.
void SetTest(pylo::FAssociative<PyloCriteria, Chaine>& tests, PyloCriteria key,
             const Chaine& criteria) {
    if (criteria.IsEmpty()) {
        const int i = tests.IndexOf(key);
        if (i >= 0) tests.RemoveAt(static_cast<std::uint32_t>(i));
    } else {
        tests[key] = criteria;
    }
}

// The field of party that the test of key looks at, and what "#" stands for.
struct TestedField {
    Chaine field;
    Chaine local;
};

TestedField FieldOf(const PyloRecipient& party, PyloCriteria key) {
    switch (key) {
        case CriteriaName:
            return {party.Recipient().Name(), Chaine()};
        case CriteriaAddress:
            return {party.Recipient().Address(), Chaine()};
        case CriteriaSite:
            return {party.Site(), pylo::SiteName()};
        case CriteriaFolder:
            return {party.Folder(), pylo::FolderSociety()};
        case CriteriaApp:
            return {party.App(), pylo::AppShortName()};
        case CriteriaFolderLiteral:
            return {party.Folder(), Chaine()};
    }
    // Any other key tests an empty field.
    return {Chaine(), Chaine()};
}

// Whether signer passes the signer criteria: "#" any signer, another item
// that one; an empty item names no signer, so an unsigned mail never passes.
bool SignerPasses(const Chaine& criteria, const Chaine& signer) {
    if (signer.IsEmpty()) return false;
    for (const Chaine& item : pylo::Split(criteria, ';')) {
        if (item == Chaine("#") || (!item.IsEmpty() && item.EqualsNoCase(signer))) return true;
    }
    return false;
}

}  // namespace

bool PyloManager::SetDataCriteria(const Chaine& criteria) {
    dataCriteria_ = criteria;
    return true;
}

bool PyloManager::SetReferenceCriteria(const Chaine& criteria) {
    dataCriteria2_ = criteria;
    return true;
}

bool PyloManager::SetRecipientCriteria(PyloCriteria key, const Chaine& criteria) {
    SetTest(recipientCriteria_, key, criteria);
    return true;
}

bool PyloManager::SetSenderCriteria(PyloCriteria key, const Chaine& criteria) {
    SetTest(senderCriteria_, key, criteria);
    return true;
}

bool PyloManager::SetSignerCriteria(const Chaine& criteria) {
    signerCriteria_ = criteria;
    return true;
}

bool PyloManager::ResetCriteria(bool ownFolderOnly, bool ownAppOnly) {
    signerCriteria_ = Chaine();
    senderCriteria_.RemoveAll();
    recipientCriteria_.RemoveAll();
    dataCriteria_ = Chaine();
    dataCriteria2_ = Chaine();
    if (ownFolderOnly) recipientCriteria_[CriteriaFolder] = "#";
    if (ownAppOnly) recipientCriteria_[CriteriaApp] = "#";
    return true;
}

bool PyloManager::iCheckCriteria(const pylo::PTableau<Chaine>& items, const Chaine& local,
                                 const Chaine& field) const {
    for (const Chaine& item : items) {
        const Chaine& wanted = item == Chaine("#") ? local : item;
        if (wanted.EqualsNoCase(field)) return true;
    }
    return false;
}

bool PyloManager::iCheckRecipient(const PyloRecipient& party,
                                  const pylo::FAssociative<PyloCriteria, Chaine>& tests) const {
    for (const auto& test : tests) {
        const TestedField tested = FieldOf(party, test.key);
        if (!iCheckCriteria(pylo::Split(test.value, ';'), tested.local, tested.field)) return false;
    }
    return true;
}

bool PyloManager::iCheckMsg(const PyloMsg& msg) const {
    if (pending_.Contains(msg.GetMessage()) || discarded_.Contains(msg.GetMessage())) return false;
    if (!dataCriteria_.IsEmpty() &&
        !iCheckCriteria(pylo::Split(dataCriteria_, ';'), Chaine(), msg.Data())) {
        return false;
    }
    if (!dataCriteria2_.IsEmpty() &&
        !iCheckCriteria(pylo::Split(dataCriteria2_, ';'), Chaine(), msg.Reference())) {
        return false;
    }
    if (!iCheckRecipient(msg.Recipient(), recipientCriteria_)) return false;
    if (!iCheckRecipient(msg.Sender(), senderCriteria_)) return false;
    return signerCriteria_.IsEmpty() || SignerPasses(signerCriteria_, msg.Signer());
}
