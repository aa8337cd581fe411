/*
 * Runs a plant. Start opens the journal and builds the doors, the broker profile, the MQTT link
 * and one worker per line, then starts the link and the doors. The profile reaches the link only
 * through callbacks that take linkMutex_ shared, and line output reaches the profile only through
 * relay_, so Reload can replace either while other threads publish. Reload keeps each worker whose
 * config is unchanged and swaps the line table in one step. It stops the workers that left, and
 * rebuilds the profile and link only when the name or broker differ. Stop ends the doors first,
 * then the lines, then the link.
 */
#include "gateway.h"

#include "common/log.h"
#include "doors.h"
#include "json/json_profile.h"
#include "plant/store_section.h"
#include "sparkplug/sparkplug_profile.h"

namespace gateway {
Gateway::Gateway(std::shared_ptr<const melbax::Driver> driver, bool readOnly)
    : driver_(std::move(driver)), readOnly_(readOnly) {}

Gateway::~Gateway() { Stop(); }

void Gateway::MakeProfile(const Plant& plant) {
  ProfileLinks links;
  // While there is no link, as between taking the old one and making the new one in a reload,
  // publishes are dropped.
  links.publish = [this](const std::string& topic, const std::string& payload,
                         bool retain, MqttLink::Delivered delivered) {
    std::shared_lock lock(linkMutex_);
    if (link_) link_->Publish(topic, payload, retain, std::move(delivered));
  };
  links.delivered = [this](const std::string& line) {
    for (const auto& door : doors_) door->Delivered(line);
  };
  links.sendNow = [this](const MqttLink::Message& m) {
    std::shared_lock lock(linkMutex_);
    // Gives false both when there is no link and when PublishNow refuses.
    return link_ && link_->PublishNow(m);
  };
  links.reconnect = [this] {
    std::shared_lock lock(linkMutex_);
    if (link_) link_->Reconnect();
  };
  // Null without [store] or when the journal folder could not be used; the profile then records
  // nothing.
  links.journal = journal_.get();
  if (plant.broker.profile == Profile::kSparkplug) {
    profile_ =
        std::make_unique<sparkplug::SparkplugProfile>(plant, lines_, links);
  } else {
    profile_ = std::make_unique<JsonProfile>(plant, lines_, links);
  }
  // Lines keep their reference to fan_ and so to relay_, which now forwards to this profile.
  relay_.SetTarget(profile_.get());
}

std::unique_ptr<MqttLink> Gateway::MakeLink(const Plant& plant) {
  // The handlers are, in order: connected, disconnected, incoming message, and subscription
  // granted or refused; the doors hear of the connection before the profile does.
  return std::make_unique<MqttLink>(
      profile_->Session(), plant.name, plant.broker,
      MqttLink::Handlers{
          [this] {
            for (const auto& door : doors_) door->BrokerConnected(true);
            profile_->Connected();
          },
          [this] {
            for (const auto& door : doors_) door->BrokerConnected(false);
            profile_->Disconnected();
          },
          [this](const std::string& topic, const std::string& payload,
                 bool retained) { profile_->Take(topic, payload, retained); },
          [this](bool granted) {
            lines_.ForEach(
                [granted](LineWorker& line) { line.SetSubscribed(granted); });
          }});
}

std::shared_ptr<LineWorker> Gateway::MakeLine(const LineConfig& line) {
  // Every worker shares ids_, so a request id taken by any line stays known across reloads.
  return std::make_shared<LineWorker>(line, driver_, fan_,
                                      LineOptions{readOnly_}, ids_);
}

// A journal that cannot be kept never stops the gateway: it runs as it
// would without [store], and says so.
void Gateway::OpenJournal(const Plant& plant) {
  store_ = plant.store;
  if (!store_) return;
  const std::string path = JournalPath(*store_, plant.name);
  if (path.empty()) {
    Log(Level::kError, JournalFolderError(*store_, plant.name) +
                           "; values are not kept while the broker is away");
    return;
  }
  journal_ = store::Journal::Open(
      {path, static_cast<uint64_t>(store_->maxMb) << 20,
       std::chrono::hours(store_->maxAgeH), store_->replayPerS});
}

bool Gateway::Start(const Plant& plant, std::string& error) {
  plant_ = plant;
  // Unlike plant_, started_ is never updated by a reload, so WarnOfNewDoors and the doors' fixed
  // settings are judged against it.
  started_ = plant;
  OpenJournal(plant);
  std::function<store::StoreStats()> stats;
  if (journal_) stats = [journal = journal_.get()] { return journal->Stats(); };
  doors_ = MakeDoors(plant, DoorContext{lines_, readOnly_,
                                        [this] {
                                          std::vector<DoorMetric> metrics;
                                          for (const auto& door : doors_) {
                                            door->Metrics(metrics);
                                          }
                                          return metrics;
                                        },
                                        stats});
  // The profile must exist before MakeLink, which takes its session.
  MakeProfile(plant);
  {
    std::unique_lock lock(linkMutex_);
    link_ = MakeLink(plant);
  }
  LineTable::Lines lines;
  for (const LineConfig& line : plant.lines) lines.push_back(MakeLine(line));
  for (auto& line : lines) line->Start();
  lines_.Replace(std::move(lines));
  // On failure, error tells why, and any door after a failing one is not started.
  if (!link_->Start(error)) return false;
  for (const auto& door : doors_) {
    if (!door->Start(error)) return false;
  }
  Log(Level::kInfo, "gateway " + plant.name +
                        " started: " + std::to_string(plant.lines.size()) +
                        " lines" + (readOnly_ ? ", read-only" : ""));
  return true;
}

void Gateway::StopAll(LineTable::Lines& lines) {
  for (auto& line : lines) line->RequestStop();
  for (auto& line : lines) line->Stop();
  lines.clear();
}

bool Gateway::Reload(const Plant& plant, std::string& error) {
  // A different name or broker means no worker is matched below, so every line is made anew.
  const bool newLink =
      plant.name != plant_.name || !(plant.broker == plant_.broker);
  // The lines that stay as they are keep running, queue and all; the
  // others are replaced in the same step, so that no door ever finds a
  // known variable missing.
  LineTable::Lines running = lines_.Current();
  LineTable::Lines next(plant.lines.size());
  std::vector<bool> fresh(plant.lines.size(), false);
  for (size_t i = 0; i < plant.lines.size(); ++i) {
    for (auto& worker : running) {
      // Moving the worker out of running means it can fill at most one entry of next. With running
      // A,B and next A',B where only B is the same, B is reused and A' is made fresh.
      if (!newLink && worker && SameLine(worker->config(), plant.lines[i])) {
        next[i] = std::move(worker);
        break;
      }
    }
    if (!next[i]) {
      next[i] = MakeLine(plant.lines[i]);
      fresh[i] = true;
    }
  }
  running.clear();
  // The doors replant before the table swap; a door's new lines take effect when the swap below
  // completes.
  for (const auto& door : doors_) door->Replant(plant);
  WarnOfNewDoors(started_, plant);
  // The swap is one step: gone holds only the old workers absent from next. Fresh workers are
  // already findable here but are not started until the loop below.
  LineTable::Lines gone = lines_.Replace(next);
  StopAll(gone);
  // Still receives the old plant, since plant_ is updated only after this call; the last argument
  // tells the profile the link stays.
  profile_->Replant(plant_, plant, !newLink);
  plant_ = plant;
  // The journal is never reopened on reload, so a changed [store] only warns.
  if (plant.store != store_) {
    Log(Level::kWarning,
        "[store] changed: the journal keeps its settings until the gateway "
        "starts again");
  }
  std::unique_ptr<MqttLink> oldLink;
  if (newLink) {
    // No line runs now; the lines to come may already answer writes,
    // through the relay to whichever profile is current.
    {
      std::unique_lock lock(linkMutex_);
      // Taken under the exclusive lock, so publish callbacks see no link and drop their messages
      // instead of reaching the one being stopped.
      oldLink = std::move(link_);
    }
    oldLink->Stop();
    oldLink.reset();
    // The old profile lives to the end of this block, past MakeProfile; SetTarget's exclusive lock
    // waits for relay calls still inside it.
    const std::unique_ptr<BrokerProfile> oldProfile = std::move(profile_);
    MakeProfile(plant);
    std::unique_lock lock(linkMutex_);
    link_ = MakeLink(plant);
  }
  size_t started = 0;
  // Fresh lines start only now, after any new profile and link exist.
  for (size_t i = 0; i < next.size(); ++i) {
    if (fresh[i]) {
      next[i]->Start();
      ++started;
    }
  }
  // A link that stays is already running and is not started again.
  if (newLink && !link_->Start(error)) return false;
  Log(Level::kInfo, "plant file " + plant.file + " reloaded: " +
                        std::to_string(plant.lines.size()) + " lines, " +
                        std::to_string(started) + " of them (re)started");
  return true;
}

void Gateway::Stop() {
  // The doors go first: nothing asks the lines for writes while they end.
  for (const auto& door : doors_) door->Stop();
  // Replacing the table with an empty set hands back every worker, so no door can reach a line
  // while the lines end.
  LineTable::Lines lines = lines_.Replace({});
  StopAll(lines);
  std::unique_ptr<MqttLink> link;
  {
    std::unique_lock lock(linkMutex_);
    link = std::move(link_);
  }
  // The link is empty when Start never ran.
  if (link) link->Stop();
  // The journal is detached last, once nothing can publish through the link.
  if (journal_) journal_->Detach();
}

}  // namespace gateway
