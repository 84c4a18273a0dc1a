#include "platform/tesmo/ESession.h"

namespace EMapi {

ESession::ESession() : session_(std::make_shared<EMapiSession>()) {}

}  // namespace EMapi
