// The tasks of a delivery round: one maker per feature, in one table.
#include <stdexcept>

#include "call_guard.h"
#include "delivery.h"
#include "omemo.h"
#include "omemo_xml.h"
#include "room.h"

namespace VOVAR {

namespace {

using Tasks = std::vector<std::unique_ptr<Task>>;

bool make_room(const DeliverySetup& s, Tasks& tasks, Report&) {
  if (s.options.room.empty()) return true;
  tasks.push_back(std::make_unique<Room>(s.errors, s.options.room, s.options.nick,
                                         s.options.room_password,
                                         s.outbox.id_prefix() + "-info", &s.outbox));
  return true;
}

bool make_encryption(const DeliverySetup& s, Tasks& tasks, Report& report) {
  if (s.options.omemo_dir.empty()) return true;
  std::unique_ptr<Encryption> sealer;
  try {
    sealer = std::make_unique<Encryption>(s.errors, s.options.omemo_dir, s.account,
                                          s.recipients, s.outbox.id_prefix(), s.deadline);
  } catch (const std::runtime_error& e) {
    fail(report, Failure::encryption, Detail::key_store, e.what());
    return false;
  }
  report.notices = sealer->notices();
  Encryption* e = sealer.get();
  s.outbox.seal_with([e](xmpp_ctx_t* ctx, xmpp_stanza_t* message, const std::string& to,
                         const std::string& text) { e->seal(ctx, message, to, text); },
                     kOmemoFallback);
  tasks.push_back(std::move(sealer));
  return true;
}

bool make_uploader(const DeliverySetup& s, Tasks& tasks, Report&) {
  if (s.options.files.empty()) return true;
  CallGuard& guard = s.guard;
  const PutFile& put = s.options.put;
  // The caller's PUT runs R code: R handles Ctrl-C meanwhile, and an
  // interrupt there ends the call like one anywhere else.
  tasks.push_back(std::make_unique<Uploader>(
      s.options.files, s.domain, s.outbox,
      [&guard, &put](const Slot& slot, const FileToSend& file, double seconds,
                     std::string& error) {
        guard.suspend();
        struct Resume {
          CallGuard& g;
          ~Resume() { g.resume(); }
        } resume{guard};
        try {
          return put(slot, file, seconds, error);
        } catch (const Interrupted&) {
          guard.note_interrupt();
          error = "interrupted";
          return 0;
        }
      }));
  return true;
}

using Maker = bool (*)(const DeliverySetup&, Tasks&, Report&);

// One row per feature; a row makes nothing where the options do not ask.
const Maker kMakers[] = {make_room, make_encryption, make_uploader};

}  // namespace

bool make_delivery_tasks(const DeliverySetup& setup, Tasks& tasks, Report& report) {
  for (Maker make : kMakers) {
    if (!make(setup, tasks, report)) return false;
  }
  return true;
}

}  // namespace VOVAR
