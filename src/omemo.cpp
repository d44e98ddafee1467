/*
 * Finds out which OMEMO devices the recipients and the account have, gets their keys, and seals
 * outgoing text for the ones that may read it. advance() asks for the device lists; the answers
 * come back through on_answer() to answer(), which may ask for bundles or publish this device's
 * own, and then calls settle(). Once no list or bundle question is left in asked_, settle() moves
 * the state from kAsking to kReady or kFailed, and seal() works in kReady alone. Trust, identities
 * and sessions live in store_, and changed_ marks what save_if_changed() has to write before
 * sealed messages leave.
 */
#include "omemo.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "omemo_crypto.h"
#include "omemo_signal.h"
#include "omemo_xml.h"

namespace VOVAR {

namespace {
// Signed prekeys are replaced weekly, as the clients do.
const double kRotateAfter = 7 * 24 * 3600.0;

// Calendar time in seconds, used for the age of the signed prekey and for the first_seen and
// last_seen marks of peer devices.
double wall_now() { return double(std::time(nullptr)); }

// A short summary of our bundle, compared with store_->published to tell whether the server has
// the current one. It is built from ids and a count, not from key bytes: device 7 with signed
// prekey 3 and prekeys 1 to 100 gives "7:3:100:1-100", and without prekeys "7:3:0".
std::string digest_of(const Bundle& b, std::uint32_t device) {
  std::string d = std::to_string(device) + ":" + std::to_string(b.signed_id) + ":" +
                  std::to_string(b.prekeys.size());
  if (!b.prekeys.empty()) {
    d += ":" + std::to_string(b.prekeys.front().first) + "-" + std::to_string(b.prekeys.back().first);
  }
  return d;
}
}  // namespace

#ifdef PARLEY_HAVE_OMEMO
bool omemo_built() { return true; }
#else
bool omemo_built() { return false; }
#endif

// Local work only: nothing is sent before advance(). Recipients are cut to bare JIDs and kept
// once, in their first order, so a@x/phone and a@x/desk become one a@x with one set of devices.
Encryption::Encryption(CallbackErrors& errors, const std::string& dir, const std::string& account,
                       const std::vector<std::string>& recipients, const std::string& id_prefix,
                       Clock::time_point deadline)
    : errors_(errors), account_(jid_bare(account)), prefix_(id_prefix) {
  if (!omemo_built()) throw std::runtime_error("this build of Parley has no encryption");
  for (const std::string& r : recipients) {
    const std::string b = jid_bare(r);
    if (std::find(recipients_.begin(), recipients_.end(), b) == recipients_.end()) {
      recipients_.push_back(b);
    }
  }
  store_ = std::make_unique<KeyStore>(dir, account_, deadline);
  if (!store_->notice().empty()) notices_.push_back(store_->notice());
  core_ = std::make_unique<SignalCore>(*store_);
  // Read before ensure_keys(), which fills the store: asked afterwards, a new store would look
  // like an old one and the user would not be told of the new device.
  const bool fresh = store_->empty();
  if (core_->ensure_keys(wall_now(), kRotateAfter)) changed_ = true;
  if (fresh) {
    notices_.push_back("new_device: this account's encryption device " +
                       std::to_string(store_->device_id) + " was made; its fingerprint is " +
                       fingerprint_of(store_->identity_public));
  }
  // Taken after ensure_keys(), so that it describes the bundle with any keys just made or
  // replaced.
  bundle_digest_ = digest_of(core_->own_bundle(), store_->device_id);
}

// Defined where KeyStore and SignalCore are complete types, which the unique_ptr members need to
// delete them.
Encryption::~Encryption() = default;

// The question is recorded under its id before the stanza is sent, so that the answer finds it.
// Ids must not repeat while a question is open, as the entry would be overwritten; the callers
// number them with next_id_.
void Encryption::ask(Connection& connection, OwnedStanza iq, Question q) {
  const char* id = xmpp_stanza_get_id(iq.get());
  asked_[id] = std::move(q);
  xmpp_id_handler_add(connection.conn, on_answer, id, this);
  xmpp_send(connection.conn, iq.get());
}

// May be called at each step: the pointers are refreshed for take_list(), which sends more
// questions later, but the lists are asked for once.
void Encryption::advance(Context& context, Connection& connection) {
  context_ = &context;
  connection_ = &connection;
  if (state_ != kStart) return;
  state_ = kAsking;
  std::vector<std::string> whose = recipients_;
  // The account's own list is needed too: its other devices get a copy of what is sent, and this
  // device has to appear in it. An account that is also a recipient is asked once.
  if (std::find(whose.begin(), whose.end(), account_) == whose.end()) whose.push_back(account_);
  for (const std::string& jid : whose) {
    const std::string id = prefix_ + "-e" + std::to_string(++next_id_);
    ask(connection, pep_items_query(context.ctx, id, jid, kDeviceListNode),
        {Question::list, jid, 0});
    peers_[jid];
  }
}

// The library calls this from C code, which an exception must not cross, hence guarded().
int Encryption::on_answer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  Encryption* e = static_cast<Encryption*>(self);
  return guarded(&e->errors_, 0, [&] {
    e->answer(stanza);
    return 0;  // each id is answered once
  });
}

void Encryption::answer(xmpp_stanza_t* stanza) {
  const char* id = xmpp_stanza_get_id(stanza);
  if (!id) return;
  const auto it = asked_.find(id);
  if (it == asked_.end()) return;
  // Copied and erased before it is handled: the handlers add questions to asked_, and settle()
  // must not count this one as still open.
  const Question q = it->second;
  asked_.erase(it);
  const char* type = xmpp_stanza_get_type(stanza);
  const bool error = type && std::strcmp(type, "error") == 0;
  switch (q.kind) {
    case Question::list:
      if (error) {
        const StanzaError e = stanza_error(stanza);
        // No such node: a device list nobody published.
        if (e.condition == "forbidden") {
          // Kept apart from list_error: settle() words it differently, and a hidden list of our
          // own does not stop us from publishing one, while a list_error does.
          peers_[q.jid].list_hidden = true;
        } else if (e.condition != "item-not-found") {
          peers_[q.jid].list_error = true;
          peers_[q.jid].list_why = "its device list could not be read (" + e.words() + ")";
        }
        peers_[q.jid].answered = true;
        // A null stanza stands for an empty list, so an account that never published one still
        // gets its bundle and list published.
        if (q.jid == account_) take_list(q.jid, nullptr);
      } else {
        take_list(q.jid, stanza);
      }
      break;
    case Question::bundle:
      take_bundle(q, error ? nullptr : stanza);
      if (error) {
        peers_[q.jid].unusable[q.device] =
            "its bundle could not be fetched (" + stanza_error(stanza).words() + ")";
      }
      break;
    case Question::publish_list:
    case Question::publish_bundle:
      if (error) {
        notices_.push_back(std::string("publish: the server refused to publish this device's ") +
                           (q.kind == Question::publish_list ? "entry in the device list"
                                                             : "keys") +
                           " (" + stanza_error(stanza).words() + ")");
      } else if (q.kind == Question::publish_bundle) {
        // Noted once the server has accepted the bundle; after a refusal the digests still differ,
        // and a later run publishes again.
        store_->published = bundle_digest_;
        changed_ = true;
      }
      break;
  }
  // Comes after the handlers, so bundle questions raised by a list are already in asked_ and hold
  // the decision back.
  settle();
}

// Brings the store in line with a device list, then asks for missing bundles. An unreadable list
// of a peer ends here and leaves its stored devices as they were; our own goes on as an empty one,
// so that the bundle can still be published.
void Encryption::take_list(const std::string& jid, xmpp_stanza_t* stanza) {
  Peer& peer = peers_[jid];
  peer.answered = true;
  std::vector<std::int32_t> devices;
  std::string why;
  if (stanza && !read_device_list(stanza, devices, why)) {
    peer.list_error = true;
    peer.list_why = why;
    devices.clear();
    if (jid != account_) return;
  }
  const bool own = jid == account_;
  const std::int32_t self = std::int32_t(store_->device_id);
  // Ours is not among the others, nor are the devices whose keys were set aside.
  std::vector<std::int32_t> others;
  bool retired_listed = false;
  for (const std::int32_t d : devices) {
    if (own && store_->retired.count(d)) {
      retired_listed = true;
      continue;
    }
    if (!(own && d == self)) others.push_back(d);
  }
  peer.listed = others;
  const double now = wall_now();
  // The account's own devices are vouched for by any verification: once the
  // user checked a fingerprint, a new one of them could be anybody's.
  bool verified = false;
  for (const auto& [k, p] : store_->peers) {
    if ((own || k.first == jid) && p.trust == Trust::verified) verified = true;
  }
  // Devices gone from the list stay in the store, marked unlisted: eligible() passes them over,
  // and their trust is still known if they come back.
  for (auto& [k, p] : store_->peers) {
    if (k.first != jid) continue;
    const bool listed = std::find(others.begin(), others.end(), k.second) != others.end();
    if (p.listed != listed) changed_ = true;
    p.listed = listed;
  }
  for (const std::int32_t d : others) {
    // A device already in the store keeps its trust; the first trust below is for new ones.
    auto [it, added] = store_->peers.try_emplace({jid, d});
    PeerDevice& p = it->second;
    if (added) {
      // After a verification, a new device waits for the user's word.
      p.trust = verified ? Trust::undecided : Trust::blind;
      p.first_seen = now;
      // Said once its fingerprint is known, which is what the user checks.
      if (verified) new_undecided_.insert({jid, d});
    }
    p.last_seen = now;
    p.listed = true;
    changed_ = true;
  }
  // Undecided devices too: their fingerprints are what the user verifies.
  for (const std::int32_t d : others) {
    // An excluded device gets nothing and one with a session needs no bundle. With 5, 6 and 7
    // listed, 5 untrusted and 6 in session, the bundle of 7 alone is fetched.
    if (store_->peers[{jid, d}].trust == Trust::untrusted || store_->sessions.count({jid, d})) {
      continue;
    }
    const std::string id = prefix_ + "-e" + std::to_string(++next_id_);
    ask(*connection_, pep_items_query(context_->ctx, id, jid, bundle_node(std::uint32_t(d))),
        {Question::bundle, jid, d});
  }
  if (own) {
    // The bundle first: a peer told of a new device by the list fetches its bundle at once.
    if (store_->published != bundle_digest_) {
      const std::string id = prefix_ + "-e" + std::to_string(++next_id_);
      ask(*connection_, publish_bundle(context_->ctx, id, store_->device_id, core_->own_bundle()),
          {Question::publish_bundle, jid, 0});
    }
    const bool listed = std::find(devices.begin(), devices.end(), self) != devices.end();
    // Publishing replaces the whole list, so it is not done when the old one could not be read:
    // the other devices would drop out of it. With 5 and retired 9 listed and ourselves as 7, the
    // new list is 5, 7.
    if ((!listed || retired_listed) && !peer.list_error) {
      std::vector<std::int32_t> list = others;
      list.push_back(self);
      const std::string id = prefix_ + "-e" + std::to_string(++next_id_);
      ask(*connection_, publish_device_list(context_->ctx, id, list),
          {Question::publish_list, jid, 0});
    }
  }
}

// The identity is stored once a session was built from the bundle. On failure the reason goes to
// unusable, which targets() leaves out and settle() reports.
void Encryption::take_bundle(const Question& q, xmpp_stanza_t* stanza) {
  if (!stanza) return;
  Bundle bundle;
  std::string why;
  if (!read_bundle(stanza, bundle, why) || !core_->build_session(q.jid, q.device, bundle, why)) {
    peers_[q.jid].unusable[q.device] = why;
    return;
  }
  PeerDevice& p = store_->peers[{q.jid, q.device}];
  p.identity = bundle.identity;
  changed_ = true;
  tell_undecided(q.jid, q.device);
}

void Encryption::tell_undecided(const std::string& jid, std::int32_t device) {
  // Erasing first gives one notice per device at most, and lets the loop in settle() end.
  if (!new_undecided_.erase({jid, device})) return;
  const PeerDevice& p = store_->peers[{jid, device}];
  const bool own = jid == account_;
  std::string words = "undecided: a new encryption device " + std::to_string(device) + " of " +
                      (own ? "the bot's own account " + jid : jid);
  if (p.identity.empty()) {
    words += " gets nothing until you trust it; its keys could not be fetched, so its "
             "fingerprint is not known yet: see parley_devices(" +
             (own ? std::string("own = TRUE") : "\"" + jid + "\"") + ")";
  } else {
    const std::string print = fingerprint_of(p.identity);
    words += ", fingerprint " + print + ", gets nothing until you trust it: parley_trust(\"" +
             jid + "\", \"" + print + "\")" + (own ? " (see parley_devices(own = TRUE))" : "");
  }
  notices_.push_back(words);
}

// Blind trust holds until a listed device of the same address is verified. With A verified and B
// blind, A alone qualifies; if A leaves the list, B qualifies again. Undecided and untrusted
// devices do not.
bool Encryption::eligible(const std::string& jid, std::int32_t device) const {
  const auto it = store_->peers.find({jid, device});
  if (it == store_->peers.end() || !it->second.listed) return false;
  bool verified = false;
  for (const auto& [k, p] : store_->peers) {
    if (k.first == jid && p.listed && p.trust == Trust::verified) verified = true;
  }
  // Once one device is verified, only verified ones get messages.
  const Trust t = it->second.trust;
  return t == Trust::verified || (t == Trust::blind && !verified);
}

std::vector<std::int32_t> Encryption::targets(const std::string& jid) const {
  std::vector<std::int32_t> out;
  const auto peer = peers_.find(jid);
  if (peer == peers_.end()) return out;
  for (const std::int32_t d : peer->second.listed) {
    if (eligible(jid, d) && store_->sessions.count({jid, d}) &&
        !peer->second.unusable.count(d)) {
      out.push_back(d);
    }
  }
  return out;
}

// Decides once, when the lists and bundles are in; open publications do not delay it. One
// recipient without a usable device fails the whole task.
void Encryption::settle() {
  if (state_ != kAsking) return;
  for (const auto& [id, q] : asked_) {
    if (q.kind == Question::list || q.kind == Question::bundle) return;
  }
  // Those whose keys never came are said all the same.
  while (!new_undecided_.empty()) {
    // A copy, because tell_undecided() erases the element it came from.
    const DeviceKey k = *new_undecided_.begin();
    tell_undecided(k.first, k.second);
  }
  for (const std::string& jid : recipients_) {
    std::vector<std::int32_t> t = targets(jid);
    if (!t.empty()) {
      targets_[jid] = std::move(t);
      continue;
    }
    const Peer& peer = peers_[jid];
    failed_for_ = jid;
    // The order matters: an unreadable list also leaves listed empty, and would otherwise be
    // reported as having no devices.
    if (peer.list_error) {
      detail_ = Detail::bad_device_list;
      what_ = peer.list_why;
    } else if (peer.listed.empty() && peer.list_hidden) {
      detail_ = Detail::device_list_hidden;
      what_ = "their server does not show the bot their device list (forbidden): they have "
              "no OMEMO device, or show it to contacts only";
    } else if (peer.listed.empty()) {
      detail_ = Detail::no_devices;
      what_ = jid == account_ ? "this account has no other device with end-to-end encryption"
                              : "no client of theirs has published an OMEMO device";
    } else if (!peer.unusable.empty()) {
      detail_ = Detail::unusable_devices;
      what_.clear();
      for (const auto& [d, why] : peer.unusable) {
        if (!what_.empty()) what_ += "; ";
        what_ += "device " + std::to_string(d) + ": " + why;
      }
    } else {
      detail_ = Detail::no_trusted_device;
      // The list is not empty at this point, so true means that devices were found and excluded.
      bool all_excluded = true;
      for (const std::int32_t d : peer.listed) {
        const auto it = store_->peers.find({jid, d});
        if (it == store_->peers.end() || it->second.trust != Trust::untrusted) all_excluded = false;
      }
      what_ = all_excluded
                  ? "every one of their " + std::to_string(peer.listed.size()) +
                        " devices was excluded (parley_trust(trust = FALSE))"
                  : "none of their " + std::to_string(peer.listed.size()) +
                        " devices is trusted (a fingerprint was verified, and these are not)";
    }
    state_ = kFailed;
    return;
  }
  // May be empty without failing: the message then carries no copy for the account's other
  // devices.
  targets_[account_] = targets(account_);
  state_ = kReady;
}

// The text is encrypted once under a fresh key and IV; what differs by device is the small piece
// holding that key and the GCM tag, encrypted through the device's session.
void Encryption::seal(xmpp_ctx_t* ctx, xmpp_stanza_t* message, const std::string& to,
                      const std::string& text) {
  if (state_ != kReady) throw std::logic_error("sealing before the devices are known");
  const std::string jid = jid_bare(to);
  const auto mine = targets_.find(jid);
  if (mine == targets_.end() || mine->second.empty()) {
    throw std::logic_error("no device to seal for " + jid);
  }
  Bytes key = random_bytes(16);
  const Bytes iv = random_bytes(12);
  Sealed sealed = aes_gcm_encrypt(key, iv, reinterpret_cast<const std::uint8_t*>(text.data()),
                                  text.size());
  Bytes material = key;
  material.insert(material.end(), sealed.tag.begin(), sealed.tag.end());
  wipe(key);
  std::vector<KeyFor> keys;
  auto seal_for = [&](const std::string& whose) {
    const auto t = targets_.find(whose);
    if (t == targets_.end()) return;
    for (const std::int32_t d : t->second) {
      KeyFor k{d, {}, false};
      std::string why;
      // A device whose session fails is left out and the rest still get their key.
      if (core_->encrypt_for(whose, d, material, k.key, k.prekey, why)) keys.push_back(std::move(k));
    }
  };
  seal_for(jid);
  // Writing to the account itself would otherwise add the same devices twice.
  if (jid != account_) seal_for(account_);
  wipe(material);
  if (keys.empty()) throw std::runtime_error("no device of " + jid + " took the message key");
  add_encrypted(ctx, message, store_->device_id, keys, iv, sealed.ciphertext);
  // Encrypting moves the sessions on, so save_if_changed() must succeed before this message is
  // sent.
  changed_ = true;
}

OpenedMessage Encryption::open(xmpp_stanza_t* message) {
  return open_message(*store_, *core_, message);
}

// True means the disk holds the current state; on false, sealed messages must be held back.
bool Encryption::save_if_changed() {
  if (!changed_ && !core_->dirty()) return true;
  // A failed save is not tried again, and changed_ stays set, so later calls keep answering false.
  if (state_ == kFailed && detail_ == Detail::key_store) return false;
  try {
    store_->save();
  } catch (const std::runtime_error& e) {
    // Sealed messages must not go out with a state that is not on disk: the
    // next call would use their keys again.
    state_ = kFailed;
    failed_for_ = account_;
    detail_ = Detail::key_store;
    what_ = std::string("the encryption keys could not be saved (") + e.what() +
            "), so nothing was sent";
    return false;
  }
  changed_ = false;
  core_->saved();
  return true;
}

// The handlers hold a pointer to this object, so those still unanswered must go before it does if
// the connection lives on.
void Encryption::detach(xmpp_conn_t* conn) {
  for (const auto& [id, q] : asked_) xmpp_id_handler_delete(conn, on_answer, id.c_str());
  asked_.clear();
}

// Names the first open list or bundle question in the order of asked_; publications are passed
// over, as settle() does not wait for them.
std::string Encryption::waiting_for() const {
  for (const auto& [id, q] : asked_) {
    if (q.kind == Question::list) return "the device list of " + q.jid;
    if (q.kind == Question::bundle) {
      return "the keys of device " + std::to_string(q.device) + " of " + q.jid;
    }
  }
  return "the encryption keys";
}

TaskState Encryption::advance(const RoundStep& step) {
  // After the session has ended nothing more is asked, but the state reached is still returned.
  if (!step.observed.ended) advance(step.context, step.connection);
  if (state_ == kFailed) return TaskState::failed;
  return state_ == kReady ? TaskState::done : TaskState::working;
}

void Encryption::report(Report& report) {
  if (state_ == kFailed) {
    fail(report, Failure::encryption, detail_, what_);
    report.host = failed_for_;
  }
  save_if_changed();
  report.notices = notices_;
}

// False when the time did not run out on these questions, which leaves the report untouched for
// another cause.
bool Encryption::report_timeout(Report& report) const {
  if (state_ != kAsking) return false;
  fail(report, Failure::timeout, Detail::encryption_waiting,
       "the server did not answer for " + waiting_for() + " in time");
  return true;
}

}  // namespace VOVAR
