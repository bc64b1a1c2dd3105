// The people-list helpers: the names of a change that are not present yet.
#include <gtest/gtest.h>

#include "forge/pulls/people_lists_internal.h"

namespace q7::forge {
namespace {

TEST(PeopleLists, NewLoginsKeepOrderAndIgnoreCase) {
  const std::vector<std::string> present = {"Ann", "bob"};
  const std::vector<std::string> names = {"ann", "Cy", "BOB", "dee", "cy"};
  NewLogins steps(names, present);
  std::vector<std::string> got;
  while (auto name = steps.next_new_login()) got.push_back(*name);
  EXPECT_EQ(got, (std::vector<std::string>{"Cy", "dee", "cy"}));
  EXPECT_EQ(steps.next_new_login(), std::nullopt) << "stays ended";
  EXPECT_EQ(present.size(), 2u);
  const std::vector<std::string> none;
  EXPECT_EQ(NewLogins(none, present).next_new_login(), std::nullopt);
}

}  // namespace
}  // namespace q7::forge
