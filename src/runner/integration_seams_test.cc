/*
 * Checks that the installed aggregate_actions hook, given a catalog of slack and a blank key plus
 * one slack connection, keeps just one entry.
 */
#include "src/runner/integration_seams.h"

#include <gtest/gtest.h>

namespace tolvo::runner {
namespace {

TEST(IntegrationSeams, CatalogKeepsTheConnectedProviders) {
  RunSeams seams;
  add_integration_seams(seams);
  proto::Connection c;
  c.set_provider("slack");
  c.set_connection_id("c1");
  const ActionCatalog kept = seams.aggregate_actions({c}, {{"slack", {}}, {" ", {}}});
  EXPECT_EQ(kept.size(), 1u);
}

}  // namespace
}  // namespace tolvo::runner
