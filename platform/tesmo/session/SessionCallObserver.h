// SessionCallObserver: sees every call made on the mail sessions of the
// process, in order, with its arguments, after the call returned.
//
// It exists for the tests of code that drives sessions (the manager's logon
// and logoff rules, say), which must check which calls reach the mail
// software without replacing the session: the sessions work as ever, against
// their real store. Nothing is observed while no observer is installed, and
// then a call costs one atomic load more.
//
// Each call is reported as one line of text: the operation, its arguments in
// order, and its result, for example
//   Logon(1,0,1)=1   Logoff()=1   FindNextMessageID("",0)=1 -> "1723.5"
//   GetMessageHeader("1723.5")=1   GetMessage("1723.5",1,1)=1
//   GetMessageFiles("1723.5",1)=1   DeleteMessage("1723.5")=1   SendMail(2,0)=1
// (booleans as 0 and 1; SendMail gives the number of recipients; the walk
// gives the identifier it returned after "->"). SetLoginInfo and
// SetDefaultParent are reported too, the password never: SetLoginInfo("user").
//
// OnStoreCall sees, in the same way, each request for a whole mail that a
// session makes to its store: FetchMessage("1723.5")=1. A mail the session
// already holds, or that it had read before (ReadMailCache.h), is not asked
// for again, so the tests of transfers count these lines.
//
// Install is thread-safe; OnCall runs on the thread of the call, so an
// observer used by several threads guards its own state. An installed
// observer must outlive its installation.
#pragma once

#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class EMapiSession;

class TESMO_EXPORT SessionCallObserver {
public:
    virtual ~SessionCallObserver();

    virtual void OnCall(const EMapiSession& session, const char* call) = 0;
    // Nothing by default.
    virtual void OnStoreCall(const EMapiSession& session, const char* call);

    // Makes observer the one observer of every session (null: none); returns
    // the one it replaces.
    static SessionCallObserver* Install(SessionCallObserver* observer);
    // The installed observer, or null.
    static SessionCallObserver* Installed();
};

}  // namespace EMapi
