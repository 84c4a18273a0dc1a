#include "platform/tesmo/EMapiSession.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tesmo/backend/MailStore.h"
#include "platform/tesmo/backend/MailTransport.h"
#include "platform/tesmo/backend/MessageFile.h"
#include "platform/tesmo/dkim/DkimSigner.h"
#include "platform/tesmo/dkim/DkimVerifier.h"
#include "platform/tesmo/dkim/PartnersFile.h"
#include "platform/tesmo/imap/ImapStore.h"
#include "platform/tesmo/local/LocalDelivery.h"
#include "platform/tesmo/local/MaildirStore.h"
#include "platform/tesmo/local/SendmailTransport.h"
#include "platform/tesmo/mime/PrivateDirectory.h"
#include "platform/tesmo/mime/read/MimeReader.h"
#include "platform/tesmo/mime/read/ParsedMail.h"
#include "platform/tesmo/mime/read/PartialJoiner.h"
#include "platform/tesmo/mime/write/MimeWriter.h"
#include "platform/tesmo/mime/write/PartialWriter.h"
#include "platform/tesmo/oauth/OAuthSignIn.h"
#include "platform/tesmo/pop3/Pop3Store.h"
#include "platform/tesmo/protection/SecretBuffer.h"
#include "platform/tesmo/protection/Sodium.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "platform/tesmo/session/ListedHeader.h"
#include "platform/tesmo/session/PartialSets.h"
#include "platform/tesmo/session/ReadMailCache.h"
#include "platform/tesmo/session/SessionCallObserver.h"
#include "platform/tesmo/smtp/SmtpTransport.h"

namespace EMapi {

using pylo::Chaine;

namespace {

// The process-wide default provider, as a locator.
std::mutex g_defaultLock;
Chaine g_defaultProvider;  // NOLINT: guarded by g_defaultLock

bool HasAt(const Chaine& text) {
    return text.Find('@') > 0;
}

std::unique_ptr<MailStore> MakeStore(MailUrl::Scheme scheme) {
    switch (scheme) {
        case MailUrl::Scheme::Maildir:
            return std::make_unique<MaildirStore>();
        case MailUrl::Scheme::Imap:
        case MailUrl::Scheme::Imaps:
            return std::make_unique<ImapStore>();
        case MailUrl::Scheme::Pop3:
        case MailUrl::Scheme::Pop3s:
            return std::make_unique<Pop3Store>();
        default:
            return nullptr;
    }
}

std::unique_ptr<MailTransport> MakeTransport(MapiManager::TransportKind kind) {
    switch (kind) {
        case MapiManager::TransportKind::Smtp:
        case MapiManager::TransportKind::Smtps:
            return std::make_unique<SmtpTransport>();
        case MapiManager::TransportKind::Sendmail:
            return std::make_unique<SendmailTransport>();
        case MapiManager::TransportKind::Local:
            return std::make_unique<LocalDelivery>();
        default:
            return nullptr;
    }
}

// The kind of store, whatever its TLS.
const char* StoreKind(MailUrl::Scheme scheme) {
    switch (scheme) {
        case MailUrl::Scheme::Maildir:
            return "maildir";
        case MailUrl::Scheme::Imap:
        case MailUrl::Scheme::Imaps:
            return "imap";
        case MailUrl::Scheme::Pop3:
        case MailUrl::Scheme::Pop3s:
            return "pop3";
        default:
            return "other";
    }
}

// Where the provider is, for error texts: the store URL without its user.
Chaine Where(const MapiManager& provider) {
    const MailUrl& store = provider.Store();
    if (!store.IsNetwork()) return store.Text();
    Chaine where = store.Host();
    if (store.EffectivePort() != 0) {
        where += ':';
        where += Chaine(std::to_string(store.EffectivePort()).c_str());
    }
    return where;
}

// The access token for a logon to, or a send through, an oauth2 provider.
bool TakeToken(const std::shared_ptr<OAuthSignIn>& signIn, const MapiManager& provider,
               std::shared_ptr<const pylo::SecretBuffer>& token_r, Chaine& error_r) {
    if (!signIn) {
        error_r = OAuthSignIn::SignInAgainText(provider, "no sign-in is stored");
    } else if (signIn->AccessToken(provider, token_r, error_r)) {
        return true;
    }
    error_r = Where(provider) + ": " + error_r;
    return false;
}

}  // namespace

struct EMapiSession::State {
    bool ownProvider = false;
    MapiManager chosen;    // SetProvider's
    MapiManager provider;  // of the current or last logon
    Chaine user;
    // The password SetLoginInfo gave, and the one the current logon uses:
    // the store may hold a view of it until it is closed, so a new
    // SetLoginInfo never changes the bytes under an open store.
    std::shared_ptr<pylo::SecretBuffer> password;
    std::shared_ptr<pylo::SecretBuffer> logonPassword;
    // SetOAuthSignIn's, and the access token the current logon uses (kept,
    // as the password is, while the store may hold a view of it).
    std::shared_ptr<OAuthSignIn> signIn;
    std::shared_ptr<const pylo::SecretBuffer> logonToken;
    Chaine logonLogin;
    void* parent = nullptr;
    ERecipient identity;
    Chaine identifierScope;
    Chaine error;
    // What the walk's last listing saw (MailStore::ListingMark), and the
    // IdentifierScope it was taken under; kept across logoffs.
    std::string listingMark;
    Chaine markScope;
    // SetSigning's; no key: mail goes unsigned.
    DkimKey signingKey;
    Chaine signingDomain;
    Chaine signingSelector;
    // The partners file of this logon (EMapiSetting::UserPartnersFile).
    std::string partners;
    // SetDnsKeys'.
    DkimDnsKeys dnsKeys;

    std::shared_ptr<PrivateDirectory> directory;
    std::unique_ptr<MailStore> store;
    // The way out of this logon, made at its first mail and kept until the
    // logoff, so that an SMTP connection serves every mail of the logon.
    std::unique_ptr<MailTransport> transport;

    // The walk: the inbox as the first FindNextMessageID listed it, less
    // the mails deleted since (their entries keep their place, with no id).
    std::vector<StoreEntry> entries;
    std::unordered_map<std::string, std::size_t> positions;
    std::size_t next = 0;  // the entry after the one returned last
    bool listed = false;
    bool listedOnce = false;  // since the logon
    // Until the walk reaches its end: the listing then answers for the
    // headers. Past it, the store does, so that mail that left the mailbox
    // since (deleted, expunged by another client, removed by hand) shows.
    bool walking = false;

    // Mails fetched in this session, by identifier; of those a read-ahead
    // brought whole, up to kMaxHeldBytes are held in memory, the others
    // are files in the private directory.
    static constexpr std::size_t kMaxHeldBytes = std::size_t{32} << 20;
    std::unordered_map<std::string, MessageFile> fetched;
    std::size_t heldBytes = 0;
    // The mail parsed last, so that reading it and writing its files take
    // one parse: of the fetched mail of parsedId.
    ParsedMail parsed;
    std::string parsedId;
    ReadAheadFilter readAhead = nullptr;
    // The mails sent in parts of the listing: the second copies of each
    // whole's parts, by the whole's identifier (kept past the walk, for a
    // delete after a logoff); the sets not complete; the parts the walk
    // passes over, with why.
    std::unordered_map<std::string, std::vector<Chaine>> copies;
    std::vector<IncompleteSet> incomplete;
    std::vector<std::pair<Chaine, Chaine>> passedOver;
    // The last read failed for the parts themselves (LastReadRefused).
    bool readRefused = false;
    // The listing's entries readAhead wants, by position; found at the
    // first read-ahead of a listing.
    std::vector<std::size_t> wanted;
    bool wantedKnown = false;

    static std::string_view View(const std::shared_ptr<const pylo::SecretBuffer>& secret) {
        if (!secret) return {};
        return {reinterpret_cast<const char*>(secret->Data()), secret->Size()};
    }

    // What stands for the header lines the listing gave for entry.
    static const std::string& Digest(const StoreEntry& entry) {
        static const std::string none;
        return entry.kept ? entry.kept->Digest() : none;
    }

    // The read cache's scope for this store: the store's own, and the
    // partners file as it is now and the DNS keys setting, since a kept mail
    // keeps its verdict. Empty when the store takes no part in the cache.
    std::string CacheScope() const {
        std::string scope = store->CacheScope();
        if (scope.empty()) return scope;
        scope += " partners " + PartnersFile::Stamp(partners);
        if (dnsKeys.on) scope += " dns " + dnsKeys.server;
        return scope;
    }

    const StoreEntry* Entry(const Chaine& id) const {
        auto it = positions.find(std::string(id.Text(), id.Length()));
        return it == positions.end() ? nullptr : &entries[it->second];
    }

    // The mail of that identifier, transferred at its first use in this
    // session (reported to the observer as a store call of owner);
    // fetched.end() with error_r set when it cannot be.
    std::unordered_map<std::string, MessageFile>::iterator Fetch(const EMapiSession& owner,
                                                                 const Chaine& id,
                                                                 Chaine& error_r) {
        std::string key(id.Text(), id.Length());
        auto it = fetched.find(key);
        if (it != fetched.end()) return it;
        if (PartialSets::IsJoined(id)) return Join(owner, id, error_r);
        if (readAhead != nullptr) {
            ReadAhead(owner, id);
            it = fetched.find(key);
            if (it != fetched.end()) return it;
        }
        MessageFile file;
        const bool ok = store->FetchMessage(id, file, error_r);
        if (SessionCallObserver* observer = SessionCallObserver::Installed()) {
            const std::string line = "FetchMessage(\"" + key + "\")=" + (ok ? "1" : "0");
            observer->OnStoreCall(owner, line.c_str());
        }
        if (!ok) return fetched.end();
        return fetched.emplace(std::move(key), std::move(file)).first;
    }

    // The whole mail of the joined identifier id: its parts transferred one
    // after the other and joined into a file of the private directory
    // (PartialJoiner.h), which stands for the mail from then on.
    std::unordered_map<std::string, MessageFile>::iterator Join(const EMapiSession& owner,
                                                                const Chaine& id, Chaine& error_r) {
        MessageFile whole;
        if (!whole.CreateTemporary(directory->Path(), error_r)) return fetched.end();
        PartialJoiner joiner(whole.Fd());
        for (const Chaine& part : PartialSets::PartIds(id)) {
            const std::string key(part.Text(), part.Length());
            auto held = fetched.find(key);
            MessageFile file;
            if (held == fetched.end()) {
                const bool ok = store->FetchMessage(part, file, error_r);
                if (SessionCallObserver* observer = SessionCallObserver::Installed()) {
                    const std::string line = "FetchMessage(\"" + key + "\")=" + (ok ? "1" : "0");
                    observer->OnStoreCall(owner, line.c_str());
                }
                if (!ok) return fetched.end();
            }
            const MessageFile& from = held == fetched.end() ? file : held->second;
            const bool appended = from.IsHeld() ? joiner.AppendBytes(from.Bytes(), error_r)
                                                : joiner.AppendFile(from.Path(), error_r);
            if (held != fetched.end()) ForgetFetched(key);
            if (!appended) {
                readRefused = joiner.Mismatch();
                return fetched.end();
            }
        }
        if (!joiner.Finish(error_r)) {
            readRefused = joiner.Mismatch();
            return fetched.end();
        }
        if (!whole.FinishWriting()) {
            error_r = "the joined mail cannot be written";
            return fetched.end();
        }
        return fetched.emplace(std::string(id.Text(), id.Length()), std::move(whole)).first;
    }

    // Shows each whole mail sent in parts of the listing once, at its first
    // part's place, and none of the parts (PartialSets.h). A part is known
    // by its subject first, then by the header the store gives.
    void GroupParts() {
        copies.clear();
        incomplete.clear();
        passedOver.clear();
        PartialSets sets;
        EMessage header;
        Chaine error;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const StoreEntry& entry = entries[i];
            if (!entry.kept || !PartialSets::LooksLikePart(entry.kept->Subject())) continue;
            header.Clear();
            if (!entry.kept->Fill(header)) continue;
            std::string lines;
            PartialJoiner::Part part;
            // A part whose header cannot be had is read alone, which refuses it.
            if (!store->FetchHeader(entry.id, lines, error) ||
                !PartialJoiner::ReadPart(lines, part)) {
                continue;
            }
            sets.Add(i, entry.id, part.setId, part.number, part.total, header.Subject(),
                     header.Date());
        }
        std::vector<PartialSets::Whole> wholes;
        std::vector<PartialSets::Incomplete> sets_r;
        sets.Group(wholes, sets_r);
        for (const PartialSets::Whole& whole : wholes) {
            StoreEntry& first = entries[whole.position];
            for (std::size_t at : whole.hidden) {
                first.size += entries[at].size;
                first.seen = first.seen && entries[at].seen;
                Hide(at);
            }
            Hide(whole.position);
            first.id = whole.id;
            positions.emplace(std::string(whole.id.Text(), whole.id.Length()), whole.position);
            copies[std::string(whole.id.Text(), whole.id.Length())] = whole.copies;
            for (const Chaine& copy : whole.copies) {
                passedOver.emplace_back(copy, Chaine("a second copy of a part of a mail sent in "
                                                     "parts: the first is joined, and the copy "
                                                     "goes with the mail when it is deleted"));
            }
        }
        for (const PartialSets::Incomplete& set : sets_r) {
            for (std::size_t at : set.hidden) Hide(at);
            incomplete.push_back(IncompleteSet{set.subject, set.received, set.total, set.oldest});
        }
    }

    // Takes the entry at position out of the walk, its mail still there.
    void Hide(std::size_t position) {
        StoreEntry& entry = entries[position];
        positions.erase(std::string(entry.id.Text(), entry.id.Length()));
        entry.id = Chaine();
    }

    // Transfers id together with the mails listed after it that readAhead
    // wants, in one request; what cannot be had so is left to Fetch.
    void ReadAhead(const EMapiSession& owner, const Chaine& id) {
        const std::size_t most = store->MaxFetchMany();
        if (most < 2 || PartialSets::IsJoined(id)) return;
        auto at = positions.find(std::string(id.Text(), id.Length()));
        if (at == positions.end()) return;
        if (!wantedKnown) {
            // Once per listing: which entries the caller wants.
            EMessage header;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                header.Clear();
                if (!entries[i].kept || !entries[i].kept->Fill(header)) continue;
                if (readAhead(header)) wanted.push_back(i);
            }
            wantedKnown = true;
        }
        const std::string scope = CacheScope();
        ReadMailCache& cache = ReadMailCache::Process();
        std::vector<Chaine> ids{id};
        for (auto next = std::upper_bound(wanted.begin(), wanted.end(), at->second);
             next != wanted.end() && ids.size() < most; ++next) {
            const StoreEntry& entry = entries[*next];
            if (entry.id.IsEmpty() || PartialSets::IsJoined(entry.id) ||
                fetched.count(std::string(entry.id.Text(), entry.id.Length())) != 0 ||
                cache.Contains(scope, entry.id, Digest(entry))) {
                continue;
            }
            ids.push_back(entry.id);
        }
        if (ids.size() < 2) return;
        std::vector<MessageFile> files;
        Chaine error;
        const bool ok = store->FetchMessages(ids, files, error);
        if (SessionCallObserver* observer = SessionCallObserver::Installed()) {
            const std::string line =
                "FetchMessages(" + std::to_string(ids.size()) + ")=" + (ok ? "1" : "0");
            observer->OnStoreCall(owner, line.c_str());
        }
        if (!ok) return;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            MessageFile& file = files[i];
            if (!file.IsSet()) continue;
            if (file.IsHeld()) {
                const std::size_t size = file.Bytes().size();
                if (heldBytes + size > kMaxHeldBytes) {
                    // Past the bound: to disk, or fetched again when needed.
                    if (!file.WriteOut(directory->Path(), error)) continue;
                } else {
                    heldBytes += size;
                }
            }
            fetched.emplace(std::string(ids[i].Text(), ids[i].Length()), std::move(file));
        }
    }

    // The fetched mail at it, parsed (once for as long as no other mail is);
    // null with error_r set when it cannot be read.
    const ParsedMail* Parse(std::unordered_map<std::string, MessageFile>::iterator it,
                            Chaine& error_r) {
        if (parsedId == it->first && parsed.Message() != nullptr) return &parsed;
        Forget();
        const MessageFile& file = it->second;
        const bool ok = file.IsHeld() ? parsed.ParseBytes(file.Bytes(), error_r)
                                      : parsed.ParseFile(file.Path(), error_r);
        if (!ok) return nullptr;
        parsedId = it->first;
        return &parsed;
    }

    // Lets the mail parsed last go.
    void Forget() {
        parsed = ParsedMail();
        parsedId.clear();
    }

    // Lets every fetched mail go.
    void ForgetFetched() {
        Forget();
        fetched.clear();
        heldBytes = 0;
    }

    // Lets the fetched mail of key go.
    void ForgetFetched(const std::string& key) {
        if (parsedId == key) Forget();
        fetched.erase(key);
    }

    void ForgetWalk() {
        incomplete.clear();
        passedOver.clear();
        wanted.clear();
        wantedKnown = false;
        entries.clear();
        positions.clear();
        next = 0;
        listed = false;
        walking = false;
    }

    // Takes a mail deleted from the mailbox out of the listing.
    void Unlist(const Chaine& id) {
        auto it = positions.find(std::string(id.Text(), id.Length()));
        if (it == positions.end()) return;
        StoreEntry& entry = entries[it->second];
        entry.id = Chaine();
        entry.hasHeader = false;
        entry.header.clear();
        positions.erase(it);
    }
};

bool EMapiSession::SetDefaultProvider(const Chaine& dll) {
    Chaine locator;
    if (!dll.IsEmpty()) {
        MapiManager check;
        if (MapiManager::FromLocator(dll, check)) {
            locator = dll;
        } else {
            EMapiSetting settings;
            settings.ReadSettings();
            locator = settings.GetDll(dll);
            if (locator.IsEmpty()) return false;
        }
    }
    std::lock_guard<std::mutex> guard(g_defaultLock);
    g_defaultProvider = locator;
    return true;
}

Chaine EMapiSession::DefaultProvider() {
    std::lock_guard<std::mutex> guard(g_defaultLock);
    return g_defaultProvider;
}

EMapiSession::EMapiSession() : state_(std::make_unique<State>()), loggedOn_(false) {}

EMapiSession::~EMapiSession() {
    DoLogoff();
}

bool EMapiSession::Fail(const Chaine& why) {
    state_->error = why;
    return false;
}

bool EMapiSession::Succeed() {
    state_->error = Chaine();
    return true;
}

void EMapiSession::SetReadAhead(ReadAheadFilter wanted) {
    state_->readAhead = wanted;
}

bool EMapiSession::SetProvider(const MapiManager& provider) {
    state_->chosen = provider;
    state_->ownProvider = true;
    return true;
}

const MapiManager& EMapiSession::Provider() const {
    return state_->provider;
}

bool EMapiSession::DoSetLoginInfo(const Chaine& user, const Chaine& password) {
    state_->user = user;
    state_->password.reset();
    if (!password.IsEmpty()) {
        if (!pylo::SodiumReady()) return Fail("protected memory for the password is not available");
        auto secret = std::make_shared<pylo::SecretBuffer>(password.Length());
        if (!secret->Valid()) return Fail("protected memory for the password is not available");
        std::memcpy(secret->Data(), password.Text(), password.Length());
        state_->password = std::move(secret);
    }
    return true;
}

void EMapiSession::SetOAuthSignIn(std::shared_ptr<OAuthSignIn> signIn) {
    state_->signIn = std::move(signIn);
}

bool EMapiSession::DoSetDefaultParent(void* window) {
    state_->parent = window;
    return true;
}

void* EMapiSession::DefaultParent() const {
    return state_->parent;
}

const ERecipient& EMapiSession::Identity() const {
    return state_->identity;
}

const Chaine& EMapiSession::IdentifierScope() const {
    return state_->identifierScope;
}

const std::vector<EMapiSession::IncompleteSet>& EMapiSession::IncompleteSets() const {
    return state_->incomplete;
}

const std::vector<std::pair<Chaine, Chaine>>& EMapiSession::PassedOver() const {
    return state_->passedOver;
}

bool EMapiSession::IsJoinedMail(const Chaine& id) {
    return PartialSets::IsJoined(id);
}

bool EMapiSession::LastReadRefused() const {
    return state_->readRefused;
}

std::size_t EMapiSession::ListedMails() const {
    return state_->entries.size();
}

const Chaine& EMapiSession::LastError() const {
    return state_->error;
}

bool EMapiSession::IsLoggedOn() const {
    return loggedOn_ && state_->store && state_->store->IsOpen();
}

bool EMapiSession::DoLogon(bool autoRefresh, bool newSession, bool /*allowPrompt*/) {
    State& s = *state_;
    if (loggedOn_) {
        // A store that lost its connection is opened anew.
        if (!newSession && IsLoggedOn()) return Succeed();
        DoLogoff();
    }

    // The provider, chosen afresh at each logon.
    MapiManager provider;
    if (s.ownProvider) {
        provider = s.chosen;
    } else {
        const Chaine dll = DefaultProvider();
        if (!dll.IsEmpty()) {
            if (!MapiManager::FromLocator(dll, provider)) {
                return Fail("the default mail provider cannot be read back from its locator");
            }
        } else {
            EMapiSetting settings;
            settings.ReadSettings();
            const MapiManager* chosen = settings.Find(settings.DefaultManager());
            if (chosen == nullptr)
                return Fail("no mail provider is installed or marked as default");
            provider = *chosen;
        }
    }
    if (!provider.IsComplete()) return Fail("the mail provider has no store or no transport");
    s.provider = provider;

    MailCredentials who;
    who.login = s.user.IsEmpty() ? provider.DefaultLogin() : s.user;
    // Such a provider takes a token, and a password is never offered in its
    // place.
    std::shared_ptr<const pylo::SecretBuffer> token;
    if (provider.AuthMode() == MapiManager::Auth::OAuth2) {
        Chaine why;
        if (!TakeToken(s.signIn, provider, token, why)) return Fail(why);
        who.password = State::View(token);
        who.bearer = true;
        // A later login of this logon: the store keeps this function, and
        // with it the token it gave, until the store closes.
        auto held = std::make_shared<std::shared_ptr<const pylo::SecretBuffer>>();
        who.renewToken = [&s, provider, held](std::string_view& token_r, Chaine& error_r) {
            std::shared_ptr<const pylo::SecretBuffer> fresh;
            if (!TakeToken(s.signIn, provider, fresh, error_r)) return false;
            *held = std::move(fresh);
            token_r = State::View(*held);
            return true;
        };
    } else {
        who.password = State::View(s.password);
    }
    if (provider.NeedLogin()) {
        if (who.login.IsEmpty()) return Fail(Where(provider) + ": no login name is given");
        if (who.password.empty()) return Fail(Where(provider) + ": no password is given");
    }

    // Who this session is.
    const bool maildir = provider.Store().GetScheme() == MailUrl::Scheme::Maildir;
    Chaine address;
    if (maildir) {
        address = !who.login.IsEmpty() ? who.login : provider.Address();
    } else {
        address = !provider.Address().IsEmpty() ? provider.Address()
                  : HasAt(who.login)            ? who.login
                                                : Chaine();
    }
    s.identity = ERecipient(provider.DisplayName(), address);

    auto directory = std::make_shared<PrivateDirectory>();
    Chaine error;
    if (!directory->Create(error)) return Fail(error);

    std::unique_ptr<MailStore> store = MakeStore(provider.Store().GetScheme());
    if (!store) return Fail(Where(provider) + ": this kind of mail store is not supported");
    if (!store->Open(provider, who, address, directory->Path(), error)) return Fail(error);
    // The walk keeps of each listed header the fields it reads, and a digest
    // of it where read mails are kept across sessions (ListedHeader.h).
    const bool digest = !store->CacheScope().empty();
    store->SetHeaderReducer([digest](std::string_view lines) {
        return std::make_shared<const ListedHeader>(lines, digest);
    });
    if (autoRefresh && !store->Refresh(error)) {
        store->Close();
        return Fail(error);
    }

    // A Maildir is the address's under the store's root; a server's mailbox
    // is the login's.
    const std::string generation = store->IdentifierGeneration();
    s.identifierScope = Chaine(StoreKind(provider.Store().GetScheme())) + Chaine(" ") +
                        Where(provider) + Chaine(" ") + (maildir ? address : who.login);
    if (!generation.empty()) s.identifierScope += Chaine((" " + generation).c_str());
    s.directory = std::move(directory);
    s.store = std::move(store);
    s.logonPassword = s.password;
    s.logonToken = std::move(token);
    s.logonLogin = who.login;
    const Chaine partners = EMapiSetting::UserPartnersFile();
    s.partners.assign(partners.Text(), partners.Length());
    s.ForgetWalk();
    s.listedOnce = false;
    s.ForgetFetched();
    loggedOn_ = true;
    return Succeed();
}

bool EMapiSession::DoLogoff() {
    State& s = *state_;
    if (s.store) s.store->Close();
    s.store.reset();
    s.transport.reset();
    s.logonPassword.reset();
    s.logonToken.reset();
    s.logonLogin = Chaine();
    s.identifierScope = Chaine();
    s.ForgetWalk();
    s.ForgetFetched();
    s.directory.reset();
    loggedOn_ = false;
    return Succeed();
}

bool EMapiSession::DoFindNextMessageID(Chaine& id_r, bool unreadOnly) {
    State& s = *state_;
    if (!loggedOn_) return Fail("the session is not logged on");
    if (id_r.IsEmpty() || !s.listed) {
        Chaine error;
        // A walk started again in the same session must see the mail that
        // came meanwhile: an IMAP server shows it only once asked to look.
        if (s.listedOnce && !s.store->Refresh(error)) return Fail(error);
        s.listedOnce = true;
        std::vector<StoreEntry> entries;
        if (!s.store->List(entries, true, error)) return Fail(error);
        s.listingMark = s.store->ListingMark();
        s.markScope = s.identifierScope;
        s.ForgetWalk();
        s.entries = std::move(entries);
        s.positions.reserve(s.entries.size());
        for (std::size_t i = 0; i < s.entries.size(); ++i) {
            const Chaine& id = s.entries[i].id;
            s.positions.emplace(std::string(id.Text(), id.Length()), i);
        }
        s.GroupParts();
        s.listed = true;
        s.next = 0;
    }
    s.walking = true;
    std::size_t from = s.next;
    if (!id_r.IsEmpty()) {
        // After the identifier given; one the walk has not seen (a mail
        // deleted meanwhile, say) continues from the last place.
        auto it = s.positions.find(std::string(id_r.Text(), id_r.Length()));
        if (it != s.positions.end()) from = it->second + 1;
    } else {
        from = 0;
    }
    for (std::size_t i = from; i < s.entries.size(); ++i) {
        if (s.entries[i].id.IsEmpty() || (unreadOnly && s.entries[i].seen)) continue;
        id_r = s.entries[i].id;
        s.next = i + 1;
        return Succeed();
    }
    s.next = s.entries.size();
    s.walking = false;
    state_->error = Chaine();
    return false;
}

bool EMapiSession::DoGetMessageHeader(const Chaine& id, EMessage& mail_r, EListRecipients* list_r) {
    State& s = *state_;
    if (!loggedOn_) return Fail("the session is not logged on");
    const StoreEntry* entry = s.Entry(id);
    EMessage mail;
    mail.Identifier() = id;
    // While the walk runs, its batch kept the fields of the mail itself
    // (unless they were too long to keep); the recipients need the whole
    // header, and after the walk the store says whether the mail is still
    // there.
    if (!s.walking || entry == nullptr || !entry->kept || list_r != nullptr ||
        !entry->kept->Fill(mail)) {
        // A mail sent in parts is there while all its parts are; its header
        // is its part 1's.
        const std::vector<Chaine> parts = PartialSets::PartIds(id);
        std::string header;
        Chaine error;
        for (std::size_t i = parts.size(); i-- > 1;) {
            if (!s.store->FetchHeader(parts[i], header, error)) return Fail(error);
        }
        if (!s.store->FetchHeader(parts.empty() ? id : parts[0], header, error)) {
            return Fail(error);
        }
        MimeReader::ReadHeader(header, mail);
        if (list_r != nullptr) MimeReader::ReadHeaderRecipients(header, *list_r);
    }
    if (PartialSets::IsJoined(id)) mail.Subject() = PartialSets::WholeSubject(mail.Subject());
    if (entry != nullptr) {
        mail.Size() = entry->size;
        mail.Unread() = !entry->seen;
    }
    mail_r = mail;
    return Succeed();
}

bool EMapiSession::DoGetMessage(const Chaine& id, EMessage& mail_r, EListRecipients& list_r,
                                bool peek, bool listAttachments) {
    State& s = *state_;
    if (!loggedOn_) return Fail("the session is not logged on");
    s.readRefused = false;
    Chaine error;
    // A mail of this listing that was read before, in this session or an
    // earlier one, is taken as it was read: nothing is transferred or decoded.
    const StoreEntry* listed = s.Entry(id);
    const std::string scope =
        listed != nullptr && !State::Digest(*listed).empty() ? s.CacheScope() : std::string();
    ReadMailCache& cache = ReadMailCache::Process();
    EMessage mail;
    if (scope.empty() ||
        !cache.Find(scope, id, State::Digest(*listed), listAttachments, mail, list_r)) {
        auto it = s.Fetch(*this, id, error);
        if (it == s.fetched.end()) return Fail(error);
        const ParsedMail* parsed = s.Parse(it, error);
        if (parsed == nullptr) return Fail(error);
        // Kept mail always lists its attachments; the caller gets them as asked.
        const bool keep = !scope.empty();
        MimeReader::ReadMessage(*parsed, mail, &list_r, listAttachments || keep);
        const DkimVerdict verdict =
            it->second.IsHeld()
                ? DkimVerifier::VerifyBytes(it->second.Bytes(), mail.Originator().Address(),
                                            s.partners, s.dnsKeys)
                : DkimVerifier::Verify(it->second.Path(), mail.Originator().Address(), s.partners,
                                       s.dnsKeys);
        mail.Signer() = verdict.signer;
        mail.SignatureProblem() = verdict.problem;
        if (keep) {
            cache.Store(scope, id, State::Digest(*listed), mail, list_r);
            if (!listAttachments) mail.Attachments().RemoveAll();
        }
    }
    mail.Identifier() = id;
    if (listed != nullptr) {
        mail.Size() = listed->size;
        mail.Unread() = !listed->seen;
    }
    if (!peek) {
        const std::vector<Chaine> parts = PartialSets::PartIds(id);
        for (const Chaine& part : parts.empty() ? std::vector<Chaine>{id} : parts) {
            if (!s.store->MarkRead(part, error)) return Fail(error);
        }
        // A Maildir mail moves when it is marked: read it again from its new
        // place next time. A fetched copy stays valid.
        const std::string key(id.Text(), id.Length());
        auto it = s.fetched.find(key);
        if (it != s.fetched.end() && !it->second.IsTemporary()) s.ForgetFetched(key);
        if (StoreEntry* entry = const_cast<StoreEntry*>(s.Entry(id))) entry->seen = true;
        mail.Unread() = false;
    }
    mail_r = mail;
    return Succeed();
}

bool EMapiSession::DoGetMessageFiles(EMessage& mail_r, bool autoDelete) {
    State& s = *state_;
    if (!loggedOn_) return Fail("the session is not logged on");
    s.readRefused = false;
    Chaine error;
    auto it = s.Fetch(*this, mail_r.Identifier(), error);
    if (it == s.fetched.end()) return Fail(error);
    const ParsedMail* parsed = s.Parse(it, error);
    if (parsed == nullptr) return Fail(error);
    if (mail_r.Attachments().IsEmpty()) {
        // Listed by a header read only: list them from the mail first.
        EMessage listed;
        MimeReader::ReadMessage(*parsed, listed, nullptr, true);
        mail_r.Attachments() = listed.Attachments();
    }
    // The attachments that have a file already keep it, and its directory:
    // an earlier call wrote it, maybe in an earlier logon's directory.
    const pylo::PTableau<EAttachedFile>& files = static_cast<const EMessage&>(mail_r).Attachments();
    std::vector<bool> had(files.Size());
    for (std::uint32_t i = 0; i < files.Size(); ++i) had[i] = !files[i].PathName().IsEmpty();
    const bool extracted =
        MimeReader::ExtractAttachments(*parsed, mail_r, *s.directory, autoDelete, error);
    // Each file keeps the private directory until it is gone, so the
    // directory goes with the last file the library removes.
    for (std::uint32_t i = 0; i < files.Size(); ++i) {
        const EAttachedFile& file = files[i];
        if (!had[i] && !file.PathName().IsEmpty() && file.PartIndex() >= 0) {
            const_cast<EAttachedFile&>(file).KeepAlongWithFile(s.directory);
        }
    }
    return extracted ? Succeed() : Fail(error);
}

bool EMapiSession::DoGetAttachmentBytes(const EMessage& mail, std::uint32_t index, std::size_t most,
                                        std::string& bytes_r, bool& tooLarge_r) {
    State& s = *state_;
    bytes_r.clear();
    tooLarge_r = false;
    if (!loggedOn_) return Fail("the session is not logged on");
    s.readRefused = false;
    const pylo::PTableau<EAttachedFile>& listed = mail.Attachments();
    if (index >= listed.Size()) return Fail("the mail has no such attachment");
    Chaine error;
    auto it = s.Fetch(*this, mail.Identifier(), error);
    if (it == s.fetched.end()) return Fail(error);
    const ParsedMail* parsed = s.Parse(it, error);
    if (parsed == nullptr) return Fail(error);
    return MimeReader::ReadAttachment(*parsed, listed[index].PartIndex(), most, bytes_r, tooLarge_r,
                                      error)
               ? Succeed()
               : Fail(error);
}

bool EMapiSession::DoDeleteMessage(const Chaine& id) {
    State& s = *state_;
    if (!loggedOn_) return Fail("the session is not logged on");
    Chaine error;
    // A mail sent in parts goes with all its parts, the second copies too.
    std::vector<Chaine> parts = PartialSets::PartIds(id);
    if (parts.empty()) parts.push_back(id);
    if (auto it = s.copies.find(std::string(id.Text(), id.Length())); it != s.copies.end()) {
        parts.insert(parts.end(), it->second.begin(), it->second.end());
    }
    for (const Chaine& part : parts) {
        if (!s.store->Delete(part, error)) return Fail(error);
    }
    s.Unlist(id);
    s.ForgetFetched(std::string(id.Text(), id.Length()));
    ReadMailCache::Process().Forget(s.CacheScope(), id);
    return Succeed();
}

bool EMapiSession::DoSendMail(EMessage& mail, const EListRecipients& list, bool /*showDialog*/) {
    State& s = *state_;
    if (!loggedOn_) return Fail("the session is not logged on");
    const MapiManager& provider = s.provider;
    if (s.identity.Address().IsEmpty()) {
        return Fail("the session has no address to send from: the provider names none");
    }
    Envelope envelope;
    envelope.from = s.identity.Address();
    for (const pylo::PTableau<ERecipient>* part : {&list.To(), &list.Cc(), &list.Bcc()}) {
        for (const ERecipient& recipient : *part) {
            if (!recipient.Address().IsEmpty()) envelope.recipients.push_back(recipient.Address());
        }
    }
    if (envelope.recipients.empty()) return Fail("the mail has no recipient");

    if (!s.transport) s.transport = MakeTransport(provider.GetTransportKind());
    if (!s.transport) return Fail("the mail provider has no way to send mail");
    MailTransport* const transport = s.transport.get();

    const Chaine messageId =
        mail.MessageId().IsEmpty() ? MimeWriter::NewMessageId(envelope.from) : mail.MessageId();
    Chaine error;
    MessageFile file;
    if (!file.CreateTemporary(s.directory->Path(), error)) return Fail(error);
    if (!MimeWriter::Write(mail, list, s.identity, messageId, file.Fd(), error)) {
        return Fail(error);
    }
    if (!file.FinishWriting()) return Fail("the mail could not be written to a temporary file");
    if (!s.signingKey.IsEmpty()) {
        // The signature goes in front of the mail as written, in a second
        // file; a mail that cannot be signed is not sent unsigned.
        Chaine domain = s.signingDomain;
        if (domain.IsEmpty()) {
            const std::string from(s.identity.Address().Text(), s.identity.Address().Length());
            const std::size_t at = from.rfind('@');
            if (at != std::string::npos) domain = Chaine(from.substr(at + 1).c_str());
        }
        std::string header;
        if (!DkimSigner::Sign(s.signingKey, domain, s.signingSelector, file.Path(), header,
                              error)) {
            return Fail(Chaine("the mail cannot be signed: ") + error);
        }
        MessageFile signedFile;
        if (!signedFile.CreateTemporary(s.directory->Path(), error)) return Fail(error);
        if (!DkimSigner::Prepend(header, file.Path(), signedFile.Fd(), error)) return Fail(error);
        if (!signedFile.FinishWriting()) {
            return Fail("the signed mail could not be written to a temporary file");
        }
        file = std::move(signedFile);
    }

    MailCredentials who;
    // The transport logs in only with a password or a token to log in with;
    // a token is asked for anew when the logon's ran out meanwhile.
    std::shared_ptr<const pylo::SecretBuffer> token;
    if (provider.AuthMode() == MapiManager::Auth::OAuth2) {
        if (!TakeToken(s.signIn, provider, token, error)) return Fail(error);
        who.password = State::View(token);
        who.bearer = true;
    } else {
        who.password = State::View(s.logonPassword);
    }
    if (!who.password.empty()) who.login = s.logonLogin;
    SizeLimit limit;
    if (!transport->Send(provider, who, envelope, file.Path(), error, &limit)) {
        if (!limit.exceeded || !provider.SplitLargeMail()) return Fail(error);
        if (!SendInParts(*transport, who, envelope, file.Path(), limit.bytes, error))
            return Fail(error);
    }

    mail.MessageId() = messageId;
    for (const EAttachedFile& attachment : static_cast<const EMessage&>(mail).Attachments()) {
        if (attachment.AutoDelete()) const_cast<EAttachedFile&>(attachment).DropFile();
    }
    return Succeed();
}

bool EMapiSession::SendInParts(MailTransport& transport, const MailCredentials& who,
                               const Envelope& envelope, const std::string& wholePath,
                               std::uint64_t limit, Chaine& error_r) {
    State& s = *state_;
    PartialWriter cutter;
    if (!cutter.Plan(wholePath, limit, error_r)) return false;
    const std::uint32_t total = cutter.Total();
    for (std::uint32_t number = 1; number <= total; ++number) {
        const std::string part =
            "part " + std::to_string(number) + " of " + std::to_string(total) + ": ";
        const std::string sent = number == 1
                                     ? std::string()
                                     : "; parts 1 to " + std::to_string(number - 1) + " were sent";
        MessageFile file;
        Chaine error;
        if (!file.CreateTemporary(s.directory->Path(), error) ||
            !cutter.WritePart(number, MimeWriter::NewMessageId(envelope.from), file.Fd(), error) ||
            !file.FinishWriting() ||
            !transport.Send(s.provider, who, envelope, file.Path(), error)) {
            if (error.IsEmpty()) error = "the part could not be written to a temporary file";
            error_r = Chaine((part + std::string(error.Text(), error.Length()) + sent).c_str());
            return false;
        }
    }
    return true;
}

bool EMapiSession::SetSigning(const DkimKey& key, const Chaine& domain, const Chaine& selector) {
    State& s = *state_;
    if (!key.IsEmpty() &&
        ((!domain.IsEmpty() && !DkimKey::IsDnsName(domain)) || !DkimKey::IsDnsName(selector))) {
        return false;
    }
    s.signingKey = key;
    s.signingDomain = key.IsEmpty() ? Chaine() : domain;
    s.signingSelector = key.IsEmpty() ? Chaine() : selector;
    return true;
}

void EMapiSession::SetDnsKeys(const DkimDnsKeys& keys) {
    state_->dnsKeys = keys;
}

// --- the calls as the host makes them, each reported to an observer --------

namespace {

std::string Quoted(const Chaine& text) {
    std::string out = "\"";
    out.append(text.Text(), text.Length());
    out += '"';
    return out;
}

std::string Flag(bool value) {
    return value ? "1" : "0";
}

}  // namespace

void EMapiSession::Report(const std::string& call, bool result) const {
    if (SessionCallObserver* observer = SessionCallObserver::Installed()) {
        const std::string line = call + "=" + Flag(result);
        observer->OnCall(*this, line.c_str());
    }
}

bool EMapiSession::SetLoginInfo(const Chaine& user, const Chaine& password) {
    const bool ok = DoSetLoginInfo(user, password);
    if (SessionCallObserver::Installed()) Report("SetLoginInfo(" + Quoted(user) + ")", ok);
    return ok;
}

bool EMapiSession::SetDefaultParent(void* window) {
    const bool ok = DoSetDefaultParent(window);
    if (SessionCallObserver::Installed()) {
        Report(std::string("SetDefaultParent(") + (window == nullptr ? "null" : "window") + ")",
               ok);
    }
    return ok;
}

bool EMapiSession::Logon(bool autoRefresh, bool newSession, bool allowPrompt) {
    const bool ok = DoLogon(autoRefresh, newSession, allowPrompt);
    if (SessionCallObserver::Installed()) {
        Report(
            "Logon(" + Flag(autoRefresh) + "," + Flag(newSession) + "," + Flag(allowPrompt) + ")",
            ok);
    }
    return ok;
}

bool EMapiSession::Logoff() {
    const bool ok = DoLogoff();
    if (SessionCallObserver::Installed()) Report("Logoff()", ok);
    return ok;
}

bool EMapiSession::FindNextMessageID(Chaine& id_r, bool unreadOnly) {
    const std::string given = SessionCallObserver::Installed() ? Quoted(id_r) : std::string();
    const bool ok = DoFindNextMessageID(id_r, unreadOnly);
    if (SessionCallObserver* observer = SessionCallObserver::Installed()) {
        std::string line = "FindNextMessageID(" + given + "," + Flag(unreadOnly) + ")=" + Flag(ok);
        if (ok) line += " -> " + Quoted(id_r);
        observer->OnCall(*this, line.c_str());
    }
    return ok;
}

bool EMapiSession::GetMessageHeader(const Chaine& id, EMessage& mail_r, EListRecipients* list_r) {
    const bool ok = DoGetMessageHeader(id, mail_r, list_r);
    if (SessionCallObserver::Installed()) Report("GetMessageHeader(" + Quoted(id) + ")", ok);
    return ok;
}

bool EMapiSession::GetMessage(const Chaine& id, EMessage& mail_r, EListRecipients& list_r,
                              bool peek, bool listAttachments) {
    const bool ok = DoGetMessage(id, mail_r, list_r, peek, listAttachments);
    if (SessionCallObserver::Installed()) {
        Report("GetMessage(" + Quoted(id) + "," + Flag(peek) + "," + Flag(listAttachments) + ")",
               ok);
    }
    return ok;
}

bool EMapiSession::GetMessageFiles(EMessage& mail_r, bool autoDelete) {
    const bool ok = DoGetMessageFiles(mail_r, autoDelete);
    if (SessionCallObserver::Installed()) {
        Report("GetMessageFiles(" + Quoted(mail_r.Identifier()) + "," + Flag(autoDelete) + ")", ok);
    }
    return ok;
}

bool EMapiSession::GetAttachmentBytes(const EMessage& mail, std::uint32_t index, std::size_t most,
                                      std::string& bytes_r, bool& tooLarge_r) {
    const bool ok = DoGetAttachmentBytes(mail, index, most, bytes_r, tooLarge_r);
    if (SessionCallObserver::Installed()) {
        Report(
            "GetAttachmentBytes(" + Quoted(mail.Identifier()) + "," + std::to_string(index) + ")",
            ok);
    }
    return ok;
}

bool EMapiSession::DeleteMessage(const Chaine& id) {
    const bool ok = DoDeleteMessage(id);
    if (SessionCallObserver::Installed()) Report("DeleteMessage(" + Quoted(id) + ")", ok);
    return ok;
}

bool EMapiSession::SendMail(EMessage& mail, const EListRecipients& list, bool showDialog) {
    const bool ok = DoSendMail(mail, list, showDialog);
    if (SessionCallObserver::Installed()) {
        const std::size_t count = list.To().Size() + list.Cc().Size() + list.Bcc().Size();
        Report("SendMail(" + std::to_string(count) + "," + Flag(showDialog) + ")", ok);
    }
    return ok;
}

EMapiSession::WaitOutcome EMapiSession::WaitForNewMail(std::uint32_t seconds,
                                                       const WaitClock& clock) {
    const WaitOutcome outcome = DoWaitForNewMail(seconds, clock);
    if (SessionCallObserver::Installed()) {
        static constexpr const char* kNames[] = {"new mail", "time up", "cannot watch", "failed"};
        Report(
            "WaitForNewMail(" + std::to_string(seconds) + ") " + kNames[static_cast<int>(outcome)],
            outcome != WaitOutcome::kFailed);
    }
    return outcome;
}

EMapiSession::WaitOutcome EMapiSession::DoWaitForNewMail(std::uint32_t seconds,
                                                         const WaitClock& clock) {
    State& s = *state_;
    if (!IsLoggedOn()) {
        Fail("the session is not logged on");
        return WaitOutcome::kFailed;
    }
    MailStore& store = *s.store;
    if (!store.CanWatch()) {
        Succeed();
        return WaitOutcome::kCannotWatch;
    }
    const std::string since = s.markScope.Equals(s.identifierScope) ? s.listingMark : "";
    constexpr std::int64_t kTicksPerMillisecond = 10'000;
    const pylo::ETimeStamp start = clock.now();
    const std::int64_t end = start.Ticks() + std::int64_t{seconds} * 1000 * kTicksPerMillisecond;
    for (;;) {
        const pylo::ETimeStamp now = clock.now();
        // A clock set back before the start ends the wait as well.
        const std::int64_t left = now < start ? 0 : end - now.Ticks();
        if (left <= 0) {
            store.EndWatch();
            Succeed();
            return WaitOutcome::kTimeUp;
        }
        const auto slice = std::min(
            clock.slice,
            std::chrono::milliseconds((left + kTicksPerMillisecond - 1) / kTicksPerMillisecond));
        bool arrived = false;
        Chaine error;
        if (!store.Watch(since, now, slice, arrived, error)) {
            store.EndWatch();
            Fail(error);
            return WaitOutcome::kFailed;
        }
        if (arrived) {
            store.EndWatch();
            Succeed();
            return WaitOutcome::kNewMail;
        }
    }
}

}  // namespace EMapi
