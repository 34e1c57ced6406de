// The checks of a label body, unique names, the two-level shape, the answer
// for a failed write, and the normalised examples text.
#include "labels/fields.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::labels::fields {
namespace {

using nlohmann::json;

// `n` counts copies of `s`, not bytes. `repeat("中", 20)` is 60 bytes in UTF-8 but 20 characters,
// which is how the tables below show that the limits count characters.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The first fault's message, or "ok".
std::string verdict(const json& body) {
    // Each refusal also has its status and missing code checked here, so the table needs to list
    // only messages. These checks are EXPECT and not ASSERT because a gtest ASSERT cannot be used
    // in a function that returns a value.
    auto f = read_fields(body);
    if (f) return "ok";
    EXPECT_EQ(f.error().status, 400);
    EXPECT_FALSE(f.error().code);
    return f.error().message;
}

TEST(LabelFields, EachCheckAndTheFirstFaultWins) {
    // Rows with several faults pin the order of the checks: name comes before colour, description
    // before examples, colour before enabled. Length is measured after trimming, so 500 characters
    // between two spaces still pass. The examples row has 6000 characters and passes, because
    // examples are shortened and not refused. A body that is an array has no fields to fault and
    // gives "ok".
    const std::pair<json, std::string> cases[] = {
        {json::object(), "ok"},
        {{{"name", nullptr}}, "分类名应当是文字"},
        {{{"name", 3}}, "分类名应当是文字"},
        {{{"name", " \u3000 "}}, "请填写分类名"},
        {{{"name", repeat("中", 20)}}, "ok"},
        {{{"name", repeat("中", 21)}}, "分类名最多 20 个字"},
        {{{"name", repeat("a", 24) + ","}}, "分类名最多 20 个字"},  // length before comma
        {{{"name", "a,b"}}, "分类名里不能有逗号"},
        {{{"name", "a，b"}}, "分类名里不能有逗号"},
        {{{"name", "a、b"}}, "ok"},
        {{{"description", nullptr}}, "说明应当是文字"},
        {{{"description", repeat("字", 500)}}, "ok"},
        {{{"description", repeat("字", 501)}}, "给 AI 的说明最多 500 字"},
        {{{"description", " " + repeat("字", 500) + " "}}, "ok"},
        {{{"examples", 1}}, "正例应当是文字"},
        {{{"examples", repeat("x\n", 3000)}}, "ok"},
        {{{"color", "violet"}}, "ok"},
        {{{"color", "Violet"}}, "请选择分类颜色"},
        {{{"color", " violet"}}, "请选择分类颜色"},
        {{{"color", nullptr}}, "请选择分类颜色"},
        {{{"enabled", "true"}}, "“启用”的取值不对"},
        {{{"enabled", 1}}, "“启用”的取值不对"},
        {{{"allowOverlap", nullptr}}, "“允许与其他分类同时命中”的取值不对"},
        {{{"visibility", "Members"}}, "请选择可见范围"},
        {{{"visibility", "members"}}, "ok"},
        {{{"visibleProfileIds", {"a", 1}}}, "可见成员的取值不对"},
        {{{"visibleProfileIds", "a"}}, "可见成员的取值不对"},
        {{{"name", 1}, {"color", "x"}, {"visibility", 2}}, "分类名应当是文字"},
        {{{"color", "x"}, {"enabled", "x"}}, "请选择分类颜色"},
        {{{"description", 1}, {"examples", 1}, {"visibleProfileIds", 1}}, "说明应当是文字"},
        {json::array({1}), "ok"},
    };
    // The body is cut to 80 bytes in the failure text, since some rows hold 500 characters or
    // more.
    for (const auto& [body, want] : cases) EXPECT_EQ(verdict(body), want) << body.dump().substr(0, 80);
}

TEST(LabelFields, WhatIsStored) {
    // Ids are trimmed before repeats are dropped, so " p1" and "p1" become one entry. The unknown
    // key causes no fault.
    auto f = read_fields({{"name", "  Bills \u3000"}, {"description", " d "}, {"examples", " a \r\n\r\n b "},
                          {"visibleProfileIds", {" p1", "p1", "p2"}}, {"enabled", false}, {"unknown", 1}});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "Bills");
    EXPECT_EQ(f->description, "d");
    EXPECT_EQ(f->examples, "a\nb");
    EXPECT_EQ(f->visible_profile_ids, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(f->enabled, false);
    EXPECT_FALSE(f->color);
    EXPECT_FALSE(f->allow_overlap);
    // Blank ids are dropped, but the list itself stays present and empty, which differs from a
    // body that never sent it.
    auto blanks = read_fields({{"visibleProfileIds", {" ", ""}}, {"description", ""}});
    ASSERT_TRUE(blanks);
    ASSERT_TRUE(blanks->visible_profile_ids);
    EXPECT_TRUE(blanks->visible_profile_ids->empty());
    EXPECT_EQ(blanks->description, "");
}

catalog::Catalog sample() {
    // `parent_id` refers to a row's id, while the tests below pass keys. Only "top" has a child;
    // "lone" and "abc" are top-level labels without children.
    return catalog::catalog_from_rows({{{"id", "1"}, {"key", "top"}, {"name", "Bills"}},
                                       {{"id", "2"}, {"key", "kid"}, {"name", "ΟΔΟΣ"}, {"parent_id", "1"}},
                                       {{"id", "3"}, {"key", "lone"}, {"name", "Lone"}},
                                       {{"id", "4"}, {"key", "abc"}, {"name", "abc"}}});
}

TEST(LabelFields, NamesAreUniqueIgnoringCase) {
    const auto c = sample();
    EXPECT_TRUE(name_taken(c, "BILLS"));
    EXPECT_FALSE(name_taken(c, "BILLS", "top")) << "its own name in other letter case";
    // Lowering Σ letter by letter gives σ, not the ς that ends this word, so the comparison has to
    // treat both forms as one letter.
    EXPECT_TRUE(name_taken(c, "οδος")) << "final sigma";
    EXPECT_TRUE(name_taken(c, "ΟΔΟΣ"));
    EXPECT_FALSE(name_taken(c, "ａｂｃ")) << "full-width letters are other letters";
    EXPECT_FALSE(name_taken(c, "Bill"));
    auto dup = duplicate_name("Bills");
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(dup.message, "已经有叫「Bills」的分类了，换个名字");
}

TEST(LabelFields, TheTwoLevelShape) {
    const auto c = sample();
    struct Case {
        json value;
        // The key of the label being moved, or nullopt when there is none yet.
        std::optional<std::string> changing;
        std::string want;  // parent key, "top-level", or the message
    };
    // Null and "" both mean top-level, but "  " is looked up as a key and not found. Moving "top"
    // under "lone" is refused because its child "kid" would land on a third level.
    const Case cases[] = {
        {nullptr, std::nullopt, "top-level"},
        {"", "kid", "top-level"},
        {3, std::nullopt, "上级分类不对"},
        {"  ", std::nullopt, "上级分类不存在，请刷新后重选"},
        {"gone", std::nullopt, "上级分类不存在，请刷新后重选"},
        {"kid", std::nullopt, "只能归到一级分类下面"},
        {"kid", "kid", "只能归到一级分类下面"},  // the parent check comes first
        {"lone", "lone", "不能把分类归到自己下面"},
        {"lone", "top", "这个分类下面还有子分类，不能再归到别的分类下面"},
        {"top", "lone", "top"},
        {"top", std::nullopt, "top"},
    };
    for (const auto& t : cases) {
        // The view points into `t.changing`, which outlives the call. Both branches must have the
        // same type, hence the spelled-out optional.
        auto r = resolve_parent(c, t.value, t.changing ? std::optional<std::string_view>(*t.changing) : std::nullopt);
        // A success can hold nothing, which means top-level, so the result is tested twice before
        // the key is read.
        std::string got = !r ? r.error().message : *r ? (*r)->key : "top-level";
        if (!r) {
            EXPECT_EQ(r.error().status, 400);
        }
        EXPECT_EQ(got, t.want) << t.value.dump() << " / " << t.changing.value_or("-");
    }
}

TEST(LabelFields, WriteErrors) {
    using server::serverdb::DbError;
    // A duplicate is recognised by status 409 or by the error text, and is answered as 409
    // whatever the status was. It needs the label's name: without one, the same 409 gives the
    // general message. Status 0 is reported as a lost connection.
    EXPECT_EQ(write_error(DbError{409, "x"}, "A").message, "已经有叫「A」的分类了，换个名字");
    EXPECT_EQ(write_error(DbError{400, "duplicate key value"}, "A").status, 409);
    EXPECT_EQ(write_error(DbError{500, "23505"}, "A").status, 409);
    EXPECT_EQ(write_error(DbError{409, "x"}).message, "tidepost 服务出错了，请稍后再试");
    EXPECT_EQ(write_error(DbError{0, "down"}, "A").message, "连不上 tidepost 服务，请检查网络后重试");
    EXPECT_EQ(write_error(DbError{400, "Duplicate Key"}, "A").status, 502) << "the test is case-sensitive";
}

TEST(LabelFields, NormalisedExamples) {
    std::string twelve;
    // Twelve padded lines, each followed by a blank one: blank lines vanish and the first ten
    // others remain.
    for (int i = 1; i <= 12; ++i) twelve += " line" + std::to_string(i) + " \r\n\r\n";
    EXPECT_EQ(normalize_examples(twelve), "line1\nline2\nline3\nline4\nline5\nline6\nline7\nline8\nline9\nline10");
    // One line over the limit leaves no whole line to cut back to, so nothing is kept.
    EXPECT_EQ(normalize_examples(repeat("x", 2500)), "");
    EXPECT_EQ(normalize_examples("a\na\n\n"), "a\na") << "repeats stay";
    // cut back to the last whole line within 2000 characters
    const std::string long_line = repeat("字", 1500);
    // The text has 5 + 1500 + 1 + 1500 = 3006 characters. The cut at 2000 falls inside the second
    // long line, so that line goes entirely and 1505 characters remain.
    EXPECT_EQ(normalize_examples("head\n" + long_line + "\n" + long_line), "head\n" + long_line);
    // Exactly 2000 characters are within the limit and need no line break to be kept.
    EXPECT_EQ(normalize_examples(repeat("字", 2000)), repeat("字", 2000));
    EXPECT_EQ(normalize_examples(""), "");
}

}  // namespace
}  // namespace tidepost::labels::fields
