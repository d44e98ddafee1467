/*
 * Turns OMEMO device lists, key bundles and encrypted messages into XMPP stanzas and back. Reading
 * narrows step by step: find an element by name and namespace, take its text up to a limit, decode
 * it as base64 or check a decimal id, then test the size. The three readers reset their output
 * first and, when they refuse, return false with a reason worded to follow a subject. On the
 * building side, both PEP publications start from one shared skeleton and differ in the node and
 * in what is hung under its item. No state is kept between calls, and no encryption or signature
 * check happens here.
 */
#include "omemo_xml.h"

#include <algorithm>
#include <cstring>

#include "small_helpers.h"

namespace VOVAR {

const char kOmemoNs[] = "eu.siacs.conversations.axolotl";
const char kDeviceListNode[] = "eu.siacs.conversations.axolotl.devicelist";
const char kOmemoFallback[] =
    "This message is encrypted end to end (OMEMO), and this client cannot read it.";

namespace {
const char kPubsubNs[] = "http://jabber.org/protocol/pubsub";
const char kDataNs[] = "jabber:x:data";
const char kEmeNs[] = "urn:xmpp:eme:0";
const char kHintsNs[] = "urn:xmpp:hints";
const std::size_t kMaxKeyText = 256;  // base64 of any key or signature we take

bool named(xmpp_stanza_t* s, const char* name, const char* ns) {
  return is(xmpp_stanza_get_name(s), name) && is(xmpp_stanza_get_ns(s), ns);
}

// Looks at direct children and returns the first match. A null `s` gives null, so lookups can be
// chained and the end result tested once.
xmpp_stanza_t* child(xmpp_stanza_t* s, const char* name, const char* ns) {
  for (xmpp_stanza_t* c = s ? xmpp_stanza_get_children(s) : nullptr; c; c = xmpp_stanza_get_next(c)) {
    if (xmpp_stanza_is_tag(c) && named(c, name, ns)) return c;
  }
  return nullptr;
}

// All of an element's text, or false when it is longer than `limit`.
bool text_of(xmpp_stanza_t* s, std::size_t limit, std::string& out) {
  out.clear();
  // A null element counts as empty text and returns true, so callers must test the element itself
  // or the size of what they decode.
  for (xmpp_stanza_t* c = s ? xmpp_stanza_get_children(s) : nullptr; c; c = xmpp_stanza_get_next(c)) {
    if (!xmpp_stanza_is_text(c)) continue;
    const char* t = xmpp_stanza_get_text_ptr(c);
    if (!t) continue;
    const std::size_t n = std::strlen(t);
    // Tested before appending, so `out` stays within `limit`; text of exactly `limit` bytes
    // passes.
    if (out.size() + n > limit) return false;
    out.append(t, n);
  }
  return true;
}

// The exact size is the real check: a 33-byte key is 44 characters of base64 and a 64-byte
// signature 88, both well under kMaxKeyText. A missing element fails here, not in text_of.
bool key_in(xmpp_stanza_t* s, std::size_t size, Bytes& out) {
  std::string t;
  return s && text_of(s, kMaxKeyText, t) && base64_decode(t, out, 128) && out.size() == size;
}

// A decimal id in 1 .. max, nothing else.
bool id_in(const char* text, std::uint64_t max, std::uint64_t& out) {
  return text && read_decimal(text, max, out) && out >= 1;
}

// The payload of the first item of a PEP answer, if it is `name` in our namespace.
xmpp_stanza_t* item_payload(xmpp_stanza_t* answer, const char* name) {
  xmpp_stanza_t* items = child(child(answer, "pubsub", kPubsubNs), "items", kPubsubNs);
  for (xmpp_stanza_t* c = items ? xmpp_stanza_get_children(items) : nullptr; c;
       c = xmpp_stanza_get_next(c)) {
    // The search ends at the first item even if it lacks the payload; a later item is not tried.
    if (xmpp_stanza_is_tag(c) && named(c, "item", kPubsubNs)) return child(c, name, kOmemoNs);
  }
  return nullptr;
}

xmpp_stanza_t* add_text_child(xmpp_stanza_t* parent, const char* name, const std::string& text) {
  xmpp_stanza_t* c = add_child(parent, name);
  add_text(c, text);
  return c;
}

// A publication to `node`, on a node that anyone may read.
OwnedStanza publication(xmpp_ctx_t* ctx, const std::string& id, const std::string& node,
                        xmpp_stanza_t*& item) {
  // The returned iq owns the whole tree. `item` is a borrowed pointer into it, through which the
  // caller adds the payload, and is good only while the iq lives.
  OwnedStanza iq = make_iq(ctx, "set", id);
  xmpp_stanza_t* pubsub = add_child(iq.get(), "pubsub", kPubsubNs);
  xmpp_stanza_t* publish = add_child(pubsub, "publish");
  set_attribute(publish, "node", node);
  item = add_child(publish, "item");
  // A fixed item id makes each publication replace the one before it on the node instead of adding
  // a second item.
  set_attribute(item, "id", "current");
  xmpp_stanza_t* x = add_child(add_child(pubsub, "publish-options"), "x", kDataNs);
  set_attribute(x, "type", "submit");
  xmpp_stanza_t* form = add_child(x, "field");
  set_attribute(form, "var", "FORM_TYPE");
  set_attribute(form, "type", "hidden");
  add_text_child(form, "value", "http://jabber.org/protocol/pubsub#publish-options");
  xmpp_stanza_t* access = add_child(x, "field");
  set_attribute(access, "var", "pubsub#access_model");
  add_text_child(access, "value", "open");
  return iq;
}
}  // namespace

// The size is tested first, so an empty key is refused without touching key[0]. This checks the
// form alone: the type byte and 32 more bytes.
bool plausible_public_key(const Bytes& key) { return key.size() == 33 && key[0] == 0x05; }

// Device 1234 gives "eu.siacs.conversations.axolotl.bundles:1234".
std::string bundle_node(std::uint32_t device) {
  return std::string(kOmemoNs) + ".bundles:" + std::to_string(device);
}

bool read_device_list(xmpp_stanza_t* answer, std::vector<std::int32_t>& devices,
                      std::string& why) {
  devices.clear();
  xmpp_stanza_t* list = item_payload(answer, "list");
  if (!list) return true;
  for (xmpp_stanza_t* c = xmpp_stanza_get_children(list); c; c = xmpp_stanza_get_next(c)) {
    if (!xmpp_stanza_is_tag(c) || !named(c, "device", kOmemoNs)) continue;
    std::uint64_t id = 0;
    // Device ids are kept as signed 32-bit numbers; this maximum makes the casts below lossless.
    if (!id_in(xmpp_stanza_get_attribute(c, "id"), 0x7FFFFFFF, id)) continue;
    // Repeats are dropped before the limit is tested: 200 different ids with some repeated still
    // pass, and a 201st different id refuses the list.
    if (std::find(devices.begin(), devices.end(), std::int32_t(id)) != devices.end()) continue;
    if (devices.size() >= kMaxDevices) {
      why = "its device list names more than " + std::to_string(kMaxDevices) + " devices";
      // A refused list leaves nothing behind, so part of it cannot be taken for the whole.
      devices.clear();
      return false;
    }
    devices.push_back(std::int32_t(id));
  }
  return true;
}

bool read_bundle(xmpp_stanza_t* answer, Bundle& bundle, std::string& why) {
  // The fields are filled as they are checked, so after a false return the bundle may be half full
  // and must not be used.
  bundle = Bundle{};
  xmpp_stanza_t* b = item_payload(answer, "bundle");
  if (!b) {
    why = "it published no bundle";
    return false;
  }
  xmpp_stanza_t* spk = child(b, "signedPreKeyPublic", kOmemoNs);
  std::uint64_t id = 0;
  // Prekey ids, unlike device ids, may use all 32 bits, hence the larger maximum.
  if (!spk || !id_in(xmpp_stanza_get_attribute(spk, "signedPreKeyId"), 0xFFFFFFFF, id) ||
      !key_in(spk, 33, bundle.signed_key) || !plausible_public_key(bundle.signed_key)) {
    why = "its bundle's signed prekey is missing or malformed";
    return false;
  }
  bundle.signed_id = std::uint32_t(id);
  // Only the length is checked; whether the signature matches the signed key is not decided here.
  if (!key_in(child(b, "signedPreKeySignature", kOmemoNs), 64, bundle.signature)) {
    why = "its bundle's signature is missing or malformed";
    return false;
  }
  if (!key_in(child(b, "identityKey", kOmemoNs), 33, bundle.identity) ||
      !plausible_public_key(bundle.identity)) {
    why = "its bundle's identity key is missing or malformed";
    return false;
  }
  xmpp_stanza_t* prekeys = child(b, "prekeys", kOmemoNs);
  // Reading stops once kMaxPrekeysRead usable prekeys are held, and the rest are ignored without
  // an error. Malformed entries are skipped and do not count towards that number.
  for (xmpp_stanza_t* c = prekeys ? xmpp_stanza_get_children(prekeys) : nullptr;
       c && bundle.prekeys.size() < kMaxPrekeysRead; c = xmpp_stanza_get_next(c)) {
    if (!xmpp_stanza_is_tag(c) || !named(c, "preKeyPublic", kOmemoNs)) continue;
    Bytes key;
    if (!id_in(xmpp_stanza_get_attribute(c, "preKeyId"), 0xFFFFFFFF, id) || !key_in(c, 33, key) ||
        !plausible_public_key(key)) {
      continue;
    }
    bundle.prekeys.emplace_back(std::uint32_t(id), std::move(key));
  }
  if (bundle.prekeys.empty()) {
    why = "its bundle has no usable prekey";
    return false;
  }
  return true;
}

OwnedStanza pep_items_query(xmpp_ctx_t* ctx, const std::string& id, const std::string& jid,
                            const std::string& node) {
  OwnedStanza iq = make_iq(ctx, "get", id, jid.c_str());
  xmpp_stanza_t* items = add_child(add_child(iq.get(), "pubsub", kPubsubNs), "items");
  set_attribute(items, "node", node);
  // One item is enough, since item_payload reads just the first.
  set_attribute(items, "max_items", "1");
  return iq;
}

OwnedStanza publish_device_list(xmpp_ctx_t* ctx, const std::string& id,
                                const std::vector<std::int32_t>& devices) {
  xmpp_stanza_t* item = nullptr;
  OwnedStanza iq = publication(ctx, id, kDeviceListNode, item);
  xmpp_stanza_t* list = add_child(item, "list", kOmemoNs);
  // An empty `devices` still publishes a list element, with nothing in it. The children carry no
  // namespace of their own and inherit the list's on the wire.
  for (const std::int32_t d : devices) set_attribute(add_child(list, "device"), "id", std::to_string(d));
  return iq;
}

OwnedStanza publish_bundle(xmpp_ctx_t* ctx, const std::string& id, std::uint32_t device,
                           const Bundle& bundle) {
  xmpp_stanza_t* item = nullptr;
  OwnedStanza iq = publication(ctx, id, bundle_node(device), item);
  xmpp_stanza_t* b = add_child(item, "bundle", kOmemoNs);
  // Element and attribute names here must stay the ones read_bundle looks for, as peers' bundles
  // are read by the same names.
  set_attribute(add_text_child(b, "signedPreKeyPublic", base64_encode(bundle.signed_key)),
                "signedPreKeyId", std::to_string(bundle.signed_id));
  add_text_child(b, "signedPreKeySignature", base64_encode(bundle.signature));
  add_text_child(b, "identityKey", base64_encode(bundle.identity));
  xmpp_stanza_t* prekeys = add_child(b, "prekeys");
  for (const auto& [pid, key] : bundle.prekeys) {
    set_attribute(add_text_child(prekeys, "preKeyPublic", base64_encode(key)), "preKeyId",
                  std::to_string(pid));
  }
  return iq;
}

void add_encrypted(xmpp_ctx_t* ctx, xmpp_stanza_t* message, std::uint32_t sender,
                   const std::vector<KeyFor>& keys, const Bytes& iv, const Bytes& payload) {
  (void)ctx;
  // Adds to the message and leaves its body alone, so the caller must already have put a fallback
  // there in place of the clear text.
  xmpp_stanza_t* encrypted = add_child(message, "encrypted", kOmemoNs);
  xmpp_stanza_t* header = add_child(encrypted, "header");
  set_attribute(header, "sid", std::to_string(sender));
  for (const KeyFor& k : keys) {
    xmpp_stanza_t* key = add_text_child(header, "key", base64_encode(k.key));
    set_attribute(key, "rid", std::to_string(k.device));
    // Left out when false; read_encrypted takes a missing attribute as false.
    if (k.prekey) set_attribute(key, "prekey", "true");
  }
  add_text_child(header, "iv", base64_encode(iv));
  add_text_child(encrypted, "payload", base64_encode(payload));
  xmpp_stanza_t* eme = add_child(message, "encryption", kEmeNs);
  set_attribute(eme, "namespace", kOmemoNs);
  set_attribute(eme, "name", "OMEMO");
  add_child(message, "store", kHintsNs);
}

bool read_encrypted(xmpp_stanza_t* message, std::uint32_t device, Encrypted& out,
                    std::string& why) {
  out = Encrypted{};
  xmpp_stanza_t* encrypted = child(message, "encrypted", kOmemoNs);
  if (!encrypted) {
    why = "it is not encrypted with OMEMO (eu.siacs.conversations.axolotl)";
    return false;
  }
  xmpp_stanza_t* header = child(encrypted, "header", kOmemoNs);
  std::uint64_t n = 0;
  if (!header || !id_in(xmpp_stanza_get_attribute(header, "sid"), 0x7FFFFFFF, n)) {
    why = "its header names no sending device";
    return false;
  }
  // Saved before the loop, which reuses `n` for each recipient id.
  out.sender = std::int32_t(n);
  // A message key is a serialized Signal message: a few hundred bytes.
  const std::size_t kMaxKeyMessage = 4096;
  for (xmpp_stanza_t* c = xmpp_stanza_get_children(header); c; c = xmpp_stanza_get_next(c)) {
    if (!xmpp_stanza_is_tag(c) || !named(c, "key", kOmemoNs)) continue;
    // Counted before any check, so `keys` includes entries for other devices and malformed ones.
    ++out.keys;
    // The first key for our device wins and later ones are skipped unread. Finding none is no
    // error: the function can still return true with `for_us` false.
    if (!id_in(xmpp_stanza_get_attribute(c, "rid"), 0x7FFFFFFF, n) || n != device || out.for_us) {
      continue;
    }
    std::string text;
    // The limit applies to the base64 text, so the decoded key is at most about 3072 bytes. A bad
    // key for us refuses the whole message, while one for another device is not even decoded.
    if (!text_of(c, kMaxKeyMessage, text) || !base64_decode(text, out.key, kMaxKeyMessage) ||
        out.key.empty()) {
      why = "its key for this device is malformed";
      return false;
    }
    const char* p = xmpp_stanza_get_attribute(c, "prekey");
    out.prekey = is(p, "true") || is(p, "1");
    out.for_us = true;
  }
  std::string text;
  // A missing iv element arrives here as empty text and is caught by the 12-byte test.
  if (!text_of(child(header, "iv", kOmemoNs), kMaxKeyText, text) ||
      !base64_decode(text, out.iv, 64) || out.iv.size() != 12) {
    why = "its header's IV is missing or not 12 bytes";
    return false;
  }
  xmpp_stanza_t* payload = child(encrypted, "payload", kOmemoNs);
  if (payload) {
    // The text limit leaves room for the largest payload: 1048576 bytes need 1398104 characters,
    // and the expression gives 349525 * 4 + 8 = 1398108. The decoder's own limit then holds the
    // exact bound.
    if (!text_of(payload, kMaxPayloadBytes / 3 * 4 + 8, text) ||
        !base64_decode(text, out.payload, kMaxPayloadBytes)) {
      why = "its payload is malformed or larger than " + std::to_string(kMaxPayloadBytes >> 10) +
            " KiB";
      return false;
    }
    out.has_payload = true;
  }
  return true;
}

}  // namespace VOVAR
