// PyloManager (PyloManager.h): construction, copies and destruction. Its
// other parts: PyloManagerSettings.cpp, PyloManagerBracket.cpp,
// PyloManagerCriteria.cpp, PyloManagerOperations.cpp, PyloManagerScan.cpp,
// PyloManagerStatus.cpp, PyloManagerMemory.cpp.
#include "manager/PyloManager.h"

#include "manager/state/MailboxMemory.h"

PyloManager::PyloManager()
    : subKey_(kDefaultSubKey),
      checkTime_(0),
      loaded_(false),
      scanned_(false),
      explicitLogin_(false),
      checkOnStart_(false),
      autoRefresh_(false),
      keepConnected_(false),
      publishStatus_(false),
      memory_(false),
      signing_(false),
      dnsKeys_(false) {
    signIn_ = std::make_shared<EMapi::OAuthSignIn>();
    session_->SetOAuthSignIn(signIn_);
}

PyloManager::PyloManager(const PyloManager& other) = default;

// Member-wise: the session handle takes the new shared session before it
// lets the old one go, so assigning a manager to itself keeps its session.
PyloManager& PyloManager::operator=(const PyloManager& other) = default;

// Members go in reverse order of declaration: the session first.
PyloManager::~PyloManager() = default;
