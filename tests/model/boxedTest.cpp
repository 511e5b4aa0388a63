// The out-of-line optional the records use for large members: copies stay
// independent, equality is by value, and every way of setting it lands.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "ombrix/http/boxed.h"

namespace {

using Ombrix::Http::Boxed;
using Text = Boxed<std::string>;

TEST(BoxedTest, CopiesAreIndependent) {
  Text original = std::string("a");
  Text copy = original;
  ASSERT_TRUE(copy);
  *copy += "b";
  EXPECT_EQ(*original, "a");
  EXPECT_EQ(*copy, "ab");

  Text holding = std::string("x");
  holding = original;  // into a box that holds a value
  Text empty;
  empty = original;  // into an empty box
  ASSERT_TRUE(holding && empty);
  *holding += "c";
  *empty += "d";
  EXPECT_EQ(*original, "a");
  EXPECT_EQ(*holding, "ac");
  EXPECT_EQ(*empty, "ad");

  holding = Text();
  EXPECT_FALSE(holding);
  const Text& self = original;
  original = self;
  EXPECT_EQ(original, std::string("a")) << "self-assignment keeps the value";
}

TEST(BoxedTest, EqualityIsByValue) {
  const Text empty;
  const Text a = std::string("a");
  const Text b = std::string("b");
  struct Row {
    const char* what;
    bool equal;
    bool expected;
  };
  const Row rows[] = {
      {"empty, empty", empty == Text(), true},
      {"empty, value", empty == a, false},
      {"value, empty", a == empty, false},
      {"same value, other box", a == Text(std::string("a")), true},
      {"different values", a == b, false},
      {"empty optional", empty == std::optional<std::string>(), true},
      {"optional, same value", std::optional<std::string>("a") == a, true},
      {"optional, other value", a == std::optional<std::string>("b"), false},
      {"optional with value, empty box", empty == std::optional<std::string>("a"), false},
      {"nullopt, empty", std::nullopt == empty, true},
      {"nullopt, value", a == std::nullopt, false},
      {"plain value", a == std::string("a"), true},
      {"plain value, empty box", std::string("a") == empty, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.equal, row.expected) << row.what;
  }
  EXPECT_TRUE(a != b && a != std::nullopt && empty != a && a != std::optional<std::string>());
}

TEST(BoxedTest, EveryWayOfSettingIt) {
  using Choice = std::variant<std::string, int>;
  Boxed<Choice> choice;
  choice = 4;  // converts like the optional it replaces
  EXPECT_EQ(choice, Choice(4));
  choice = std::string("s");  // assigns into the held value
  EXPECT_EQ(choice, Choice(std::string("s")));
  choice = std::optional<Choice>();
  EXPECT_FALSE(choice.has_value());
  choice = std::optional<Choice>(7);
  EXPECT_EQ(choice, Choice(7));
  choice = std::nullopt;
  EXPECT_EQ(choice, std::nullopt);

  Text text(std::in_place, 3, 'z');
  text.emplace(*text + "!");  // built from its own old value
  EXPECT_EQ(*text, "zzz!");
  EXPECT_EQ(text->size(), 4u);

  Text moved = std::move(text);
  EXPECT_EQ(moved, std::string("zzz!"));
  EXPECT_FALSE(text.has_value());  // a moved-from box is empty

  EXPECT_THROW(text.value(), std::bad_optional_access);
  EXPECT_EQ(text.value_or("fallback"), "fallback");
  EXPECT_EQ(moved.value_or("fallback"), "zzz!");
  moved.reset();
  EXPECT_FALSE(moved);
}

}  // namespace
