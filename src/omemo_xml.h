// What OMEMO (the eu.siacs.conversations.axolotl namespace that today's
// clients interoperate on) looks like on the wire: device lists and bundles
// read from PEP answers, defensively (every byte comes from the network), and
// the elements we send.
#ifndef PARLEY_OMEMO_XML_H
#define PARLEY_OMEMO_XML_H

#include <strophe.h>

#include <cstdint>
#include <string>
#include <vector>

#include "omemo_crypto.h"
#include "omemo_signal.h"
#include "stanza.h"

namespace VOVAR {

extern const char kOmemoNs[];
extern const char kDeviceListNode[];
std::string bundle_node(std::uint32_t device);

// Limits on what a peer may publish; more is refused, not truncated.
constexpr std::size_t kMaxDevices = 200;
constexpr std::size_t kMaxPrekeysRead = 200;

// A device list from the answer to a PEP items query. No list (the node does
// not exist, or holds no item) is an empty one. False with `why` when the
// answer is malformed or lists too many devices; entries that are no device
// id are skipped.
bool read_device_list(xmpp_stanza_t* answer, std::vector<std::int32_t>& devices,
                      std::string& why);
// A bundle from the answer to a PEP items query; false with `why` when it is
// missing or malformed (keys checked for length and type, prekeys of the wrong
// form skipped, at least one needed).
bool read_bundle(xmpp_stanza_t* answer, Bundle& bundle, std::string& why);

// <iq type='get' to=jid><pubsub><items node=node max_items='1'/></pubsub></iq>
OwnedStanza pep_items_query(xmpp_ctx_t* ctx, const std::string& id, const std::string& jid,
                            const std::string& node);
OwnedStanza publish_device_list(xmpp_ctx_t* ctx, const std::string& id,
                                const std::vector<std::int32_t>& devices);
OwnedStanza publish_bundle(xmpp_ctx_t* ctx, const std::string& id, std::uint32_t device,
                           const Bundle& bundle);

// One device's copy of the message key.
struct KeyFor {
  std::int32_t device;
  Bytes key;
  bool prekey;
};
// Adds to `message` the <encrypted> element, the hint that says how it is
// encrypted (XEP-0380) and the hint that it be stored for an offline
// recipient (XEP-0334).
void add_encrypted(xmpp_ctx_t* ctx, xmpp_stanza_t* message, std::uint32_t sender,
                   const std::vector<KeyFor>& keys, const Bytes& iv, const Bytes& payload);

// What a received <encrypted> holds: the sender's device, the copy of the
// message key for `device` (none when there is none for it), the IV and the
// payload (none in a message that only carries keys).
struct Encrypted {
  std::int32_t sender = 0;
  bool for_us = false, prekey = false, has_payload = false;
  Bytes key, iv, payload;
  std::size_t keys = 0;  // how many devices it has a key for
};
// Reads the <encrypted> of `message` for our `device`; false with `why` when
// there is none or it is malformed.
bool read_encrypted(xmpp_stanza_t* message, std::uint32_t device, Encrypted& out,
                    std::string& why);
// The largest payload read (its text in base64 is a third more).
constexpr std::size_t kMaxPayloadBytes = 1u << 20;

// The body clients that cannot decrypt show.
extern const char kOmemoFallback[];

}  // namespace VOVAR

#endif
