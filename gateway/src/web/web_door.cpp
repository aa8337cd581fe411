/*
 * Joins the web server to the gateway as one Door. The constructor fixes the HTTP settings and
 * whether writes are allowed, then seeds the WebState with the plant. The line events forwarded
 * from the header feed that state, and the server reads from it. Start builds the server with two
 * hooks: one hands a parsed write to the lines, the other fills in queue depths and metrics before
 * a scrape.
 */
#include "web/web_door.h"

#include "common/log.h"
#include "json/request_json.h"

namespace gateway::web {

WebDoor::WebDoor(const Plant& plant, const DoorContext& context)
    : context_(context),
      http_(*plant.http),
      writes_(http_.writes && !context.readOnly) {
  state_.Replant(plant, context_.readOnly, writes_);
  if (context_.store) state_.SetStore(context_.store);
}

WebDoor::~WebDoor() { Stop(); }

bool WebDoor::Start(std::string& error) {
  server_ = std::make_unique<WebServer>(
      http_, writes_, state_,
      WebServer::Hooks{
          [this](const std::string& line, const std::string& variable,
                 const std::string& body) {
            return context_.lines.Write(line, variable, ParseSetRequest(body),
                                        false);
          },
          [this] { Refresh(); }});
  return server_->Start(error);
}

void WebDoor::Stop() {
  if (server_) server_->Stop();
}

void WebDoor::Replant(const Plant& plant) {
  state_.Replant(plant, context_.readOnly, writes_);
  // Only the state follows a replant; the server keeps the http_ copied at construction.
  if (plant.http != http_) {
    Log(Level::kWarning,
        "[http] changed: the web server keeps its settings until the "
        "gateway starts again");
  }
}

void WebDoor::BrokerConnected(bool connected) { state_.Connected(connected); }

void WebDoor::Delivered(const std::string& line) { state_.Delivered(line); }

void WebDoor::Refresh() {
  context_.lines.ForEach([this](LineWorker& line) {
    state_.WritesWaiting(line.name(), line.WritesWaiting());
  });
  if (context_.metrics) state_.DoorMetrics(context_.metrics());
}

std::unique_ptr<Door> MakeWebDoor(const Plant& plant,
                                  const DoorContext& context) {
  // The constructor dereferences plant.http, so no door is made without it.
  if (!plant.http) return nullptr;
  return std::make_unique<WebDoor>(plant, context);
}

}  // namespace gateway::web
