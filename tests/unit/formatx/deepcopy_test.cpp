/*
 * Checks that DeepCopy returns an equal document that shares nothing with its input, by changing
 * the copy at several depths and comparing the input with its original text.
 */
#include "service/util/formatx/deepcopy.h"

#include <gtest/gtest.h>

namespace service::formatx {
namespace {

using Doc = nlohmann::json;

TEST(DeepCopy, NestedChangesDoNotReachTheInput) {
  const Doc in =
      Doc::parse(R"({"a":{"b":[1,{"c":"x"}],"n":null},"l":[[1,2],{"k":true}],"s":"t","i":9007199254740993})");
  Doc out = DeepCopy(in);
  EXPECT_EQ(out, in);
  out["a"]["b"][1]["c"] = "changed";
  out["a"]["b"].push_back(3);
  out["l"][0][0] = 100;
  out["l"][1].erase("k");
  out["a"].erase("n");
  out["new"] = 1;
  EXPECT_EQ(in,
            Doc::parse(R"({"a":{"b":[1,{"c":"x"}],"n":null},"l":[[1,2],{"k":true}],"s":"t","i":9007199254740993})"));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the number must be stored
  // as an integer.
  EXPECT_TRUE(in["i"].is_number_integer());
}

TEST(DeepCopy, ScalarsAndListsKeepTypeAndValue) {
  for (const Doc& v : {Doc(nullptr), Doc(true), Doc(-3), Doc(2.5), Doc("中文"), Doc::array(), Doc::object(),
                       Doc::parse("[1,\"a\",[null]]")}) {
    Doc c = DeepCopy(v);
    EXPECT_EQ(c, v);
    EXPECT_EQ(c.type(), v.type());
  }
  Doc list = Doc::parse("[{\"x\":1}]");
  Doc copy = DeepCopy(list);
  copy[0]["x"] = 2;
  EXPECT_EQ(list[0]["x"], 1);
}

}  // namespace
}  // namespace service::formatx
