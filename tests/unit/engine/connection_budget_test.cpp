// The connection budget the pools of the runtime's loops share: transfers beyond it wait, and a pool that
// waits is told once a place comes free, from whichever pool gives it back.

#include "engine/connection_budget.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

using detail::ConnectionBudget;

TEST(ConnectionBudget, PlacesRunOutAndComeBack) {
    ConnectionBudget budget(2);
    EXPECT_TRUE(budget.try_take());
    EXPECT_TRUE(budget.try_take());
    EXPECT_FALSE(budget.try_take());
    budget.give_back();
    EXPECT_TRUE(budget.try_take());
    EXPECT_FALSE(budget.try_take());
}

TEST(ConnectionBudget, AWaiterIsWokenOnceWhenAPlaceIsGivenBack) {
    ConnectionBudget budget(1);
    ASSERT_TRUE(budget.try_take());
    int woken = 0;
    budget.when_free([&woken] { ++woken; });
    EXPECT_EQ(woken, 0) << "no place is free yet";
    budget.give_back();
    EXPECT_EQ(woken, 1);
    ASSERT_TRUE(budget.try_take());
    budget.give_back();
    EXPECT_EQ(woken, 1) << "a waiter is called once; one that still waits asks again";
}

// Asking while a place is free calls back at once: a place given back between a failed take and the
// question must not be missed.
TEST(ConnectionBudget, AWaiterIsWokenAtOnceWhenAPlaceIsFree) {
    ConnectionBudget budget(1);
    int woken = 0;
    budget.when_free([&woken] { ++woken; });
    EXPECT_EQ(woken, 1);
}

TEST(ConnectionBudget, ZeroPlacesMeansNoLimit) {
    ConnectionBudget budget(0);
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(budget.try_take());
}

}  // namespace
}  // namespace veltrin
