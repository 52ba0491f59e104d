// The fake's flow catalog, triggers and schedules: GetFlowCatalog answers the
// seeded catalog, GetTriggers a provider's seeded triggers, and the schedule
// methods keep a store of each project's schedules (ids "sc-N"); an update or
// a deletion of an unknown id answers as if it had been there.
#include "tests/support/fake_workspace_manager/flow_handlers.h"

#include <algorithm>
#include <string>

namespace tolvo::test_support {
namespace {

using grpc::Status;

// The schedule `id` in any project, or null.
proto::ScheduleCreated* find_schedule(FakeState& st, const std::string& id) {
  // Searches every project, because an update request carries only the schedule id. The result
  // points into the stored list, so writing through it changes the store; it must not be kept once
  // that list grows or shrinks.
  for (auto& [project, list] : st.schedules) {
    for (proto::ScheduleCreated& s : list) {
      if (s.id() == id) return &s;
    }
  }
  return nullptr;
}

}  // namespace

// Registers one handler per method. They all work on the FakeState passed in, so a schedule
// created by one call is seen by the next.
void install_flow_handlers(FakeWorkspaceManager& fake) {
  fake.on_typed<proto::GetFlowCatalogRequest, proto::FlowCatalog>(
      "GetFlowCatalog", [](const auto&, auto& resp, FakeState& st) {
        resp.set_catalog_json(st.flow_catalog);
        return Status::OK;
      });
  fake.on_typed<proto::GetTriggersRequest, proto::Triggers>(
      "GetTriggers", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.triggers.find(req.provider());
        // Using find instead of indexing keeps a query from adding an empty entry for an unknown
        // provider; the reply then simply stays empty.
        if (it != st.triggers.end()) *resp.mutable_triggers() = {it->second.begin(), it->second.end()};
        return Status::OK;
      });
  fake.on_typed<proto::GetSchedulesRequest, proto::Schedules>(
      "GetSchedules", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.schedules.find(req.project_id());
        if (it != st.schedules.end()) *resp.mutable_schedules() = {it->second.begin(), it->second.end()};
        return Status::OK;
      });
  fake.on_typed<proto::CreateScheduleRequest, proto::ScheduleCreated>(
      "CreateSchedule", [](const auto& req, auto& resp, FakeState& st) {
        // The counter is advanced with each use: a value of 3 gives "sc-3" and leaves 4.
        resp.set_id("sc-" + std::to_string(st.next_id++));
        resp.set_project_id(req.project_id());
        resp.set_name(req.name());
        resp.set_cron_expression(req.cron_expression());
        resp.set_timezone(req.timezone());
        resp.set_message(req.message());
        resp.set_enabled(req.enabled());
        resp.set_thread_id(req.thread_id());
        resp.set_schedule_type(req.schedule_type());
        resp.set_flow_id(req.flow_id());
        resp.set_flow_input_json(req.flow_input_json());
        // Stored last, as a copy of the finished reply, so that later listings show the same
        // fields. Indexing creates the project's list on its first schedule.
        st.schedules[req.project_id()].push_back(resp);
        return Status::OK;
      });
  fake.on_typed<proto::UpdateScheduleRequest, proto::ScheduleCreated>(
      "UpdateSchedule", [](const auto& req, auto& resp, FakeState& st) {
        proto::ScheduleCreated unknown;  // an unknown id: the request's fields, not stored
        unknown.set_id(req.schedule_id());
        proto::ScheduleCreated* s = find_schedule(st, req.schedule_id());
        if (s == nullptr) s = &unknown;
        // Presence is tested, not the value: an explicit enabled=false is applied, while a field
        // the request leaves out keeps its stored value.
        if (req.has_name()) s->set_name(req.name());
        if (req.has_cron_expression()) s->set_cron_expression(req.cron_expression());
        if (req.has_timezone()) s->set_timezone(req.timezone());
        if (req.has_message()) s->set_message(req.message());
        if (req.has_enabled()) s->set_enabled(req.enabled());
        if (req.has_thread_id()) s->set_thread_id(req.thread_id());
        if (req.has_schedule_type()) s->set_schedule_type(req.schedule_type());
        if (req.has_flow_id()) s->set_flow_id(req.flow_id());
        if (req.has_flow_input_json()) s->set_flow_input_json(req.flow_input_json());
        // Copies the whole schedule, so the reply also holds the fields this request did not
        // touch.
        resp = *s;
        return Status::OK;
      });
  fake.on_typed<proto::DeleteScheduleRequest, proto::ScheduleDeleted>(
      "DeleteSchedule", [](const auto& req, auto& resp, FakeState& st) {
        for (auto& [project, list] : st.schedules) {
          auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id() == req.schedule_id(); });
          if (it == list.end()) continue;
          list.erase(it);
          // Erasing invalidates iterators into the list, and the search ends here, so at most one
          // schedule is removed.
          break;
        }
        // The id is taken from the request and not from the erased entry, which is why an unknown
        // id gets the same answer.
        resp.set_id(req.schedule_id());
        return Status::OK;
      });
}

}  // namespace tolvo::test_support
