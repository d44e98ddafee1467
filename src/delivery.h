// A delivery round: what it needs, and the tasks it runs beside its texts.
#ifndef PARLEY_DELIVERY_H
#define PARLEY_DELIVERY_H

#include <memory>
#include <string>
#include <vector>

#include "callback_errors.h"
#include "clock.h"
#include "outbox.h"
#include "report.h"
#include "server_choice.h"
#include "task.h"
#include "upload.h"

namespace VOVAR {

class CallGuard;

// What a call asks of a delivery beyond the account and the texts.
struct DeliveryOptions {
  double budget = 0;  // seconds, from the start of the call
  ServerChoice server;
  std::string room;  // a chat room to join and send to, if any
  std::string nick;
  std::string room_password;
  std::vector<FileToSend> files;  // uploaded first; their URLs follow the texts
  PutFile put;
  // Every text corrects the message of this id (XEP-0308), if not empty.
  std::string replace;
  // Messages tried before: the rows keep these ids and first-tried stamps.
  std::vector<std::string> ids, delays;
  // Once the server confirmed the texts, wait (within the budget) for each
  // recipient's client to acknowledge them (XEP-0184); not for a room. The
  // budget ending that wait is no failure.
  bool wait_delivered = false;
  // Chat messages are encrypted end to end, with the account's keys kept in
  // this directory, if not empty.
  std::string omemo_dir;
  // Rows settled by an earlier stream of the same call: kept, not sent again.
  std::vector<unsigned char> settled;
  // With stream management: a stream that has not said a word this long
  // after the texts went out is taken for dead (0: never).
  Clock::duration ack_wait{};
};

// What a delivery round's tasks are made from.
struct DeliverySetup {
  CallbackErrors& errors;
  const DeliveryOptions& options;
  Outbox& outbox;
  const std::string& account;  // the JID
  const std::string& domain;
  const std::vector<std::string>& recipients;
  Clock::time_point deadline;
  CallGuard& guard;
};

// The round's tasks, each made where the options ask for it, in the order
// they move on. False, with the report saying why, when the round cannot
// start.
bool make_delivery_tasks(const DeliverySetup& setup, std::vector<std::unique_ptr<Task>>& tasks,
                         Report& report);

}  // namespace VOVAR

#endif
