// Signature content: cleaning with its images, the plain-text form, the
// stored image list, the walks over uploaded PNG and JPEG files, the image
// limits and the outgoing form.
#include "mail/wire/signature.hpp"

#include "core/util.hpp"
#include "support/images.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tidepost::mail::wire::signature {
namespace {

using nlohmann::json;

// Both ids are lower case with hyphens, the form clean_html writes into its output. A third id,
// starting 6ec0bd7f, stands in the cleaning, reference and outgoing tests for an image that the
// list does not hold.
const std::string kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The defaults agree with each other: "iVBORw==" is Base64 for four bytes, hence size 4. Nothing
// here ties size to data, so the limit tests can claim 204'800 bytes with an empty string as data.
StoredImage image(const std::string& id, std::uint32_t w, std::uint32_t h, std::string type = "image/png",
                  std::string data = "iVBORw==", std::uint64_t size = 4) {
    // Positional initialisation: size comes before width and height in StoredImage, while the
    // helper takes the dimensions first. A reordered struct would still compile here with the
    // numbers swapped.
    return StoredImage{id, std::move(type), std::move(data), size, w, h};
}

// Spells an image tag exactly as clean_html writes it, attribute order included, so it serves both
// as input and as expected output. The alt text goes in unescaped; a caller whose text needs
// entities must pass them ready-made.
std::string tag(const std::string& id, std::string_view alt, int w, int h) {
    return "<img src=\"sig-image:" + id + "\" alt=\"" + std::string(alt) + "\" width=\"" + std::to_string(w) + "\" height=\"" +
           std::to_string(h) + "\">";
}

// Each row is an input and its exact cleaned form. Images survive only when their sig-image id is
// in the list, and their width and height come from the stored size, not from the tag.
TEST(SignatureHtml, CleansToTheSignatureProfileWithItsImages) {
    const std::vector<StoredImage> images = {image(kId1, 300, 100), image(kId2, 480, 1200)};
    // Added to every link in the expected output, including links whose href was dropped: the text
    // stays clickable markup without a target address.
    const std::string link = R"( target="_blank" rel="noopener noreferrer")";
    const std::string alt150(150, 'a');
    struct Case {
        std::string input, output;
    };
    // Sizes in the rows follow display_size: 300×100 is shown as 150×50, and 480×1200 as 200×500.
    // The alt text is cut to 100 characters after decoding, so 99 letters and two ampersands keep
    // one ampersand, written as "&amp;". An id in capitals is matched and written back in lower
    // case.
    const std::vector<Case> cases = {
        {"<p>Hi</p><script>x()</script><style>p{}</style>", "<p>Hi</p>"},
        {"<p><span>a</span><font>b</font><!-- c --></p>", "<p>ab</p>"},
        {R"(<a href="http://x.test">x</a>)", "<a" + link + ">x</a>"},
        {R"(<a href="HTTPS://X.test">x</a>)", R"(<a href="HTTPS://X.test")" + link + ">x</a>"},
        {R"(<a href="mailto:a@b.test">m</a><a href="tel:+1">t</a>)",
         R"(<a href="mailto:a@b.test")" + link + R"(>m</a><a href="tel:+1")" + link + ">t</a>"},
        {R"(<a href="/rel">r</a><a href="ftp://x">f</a><a href=" java	script:x">j</a>)",
         "<a" + link + ">r</a><a" + link + ">f</a><a" + link + ">j</a>"},
        {R"(<p><img src="https://x.test/a.png"><img src="cid:a"><img src="data:image/png;base64,AA=="><img src="sig-image:nope">x</p>)",
         "<p>x</p>"},
        {R"(<img src="sig-image:6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b">)", ""},
        {R"(<img src="sig-image:)" + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E") + R"(" title="t" width="9">)",
         tag(kId1, "", 150, 50)},
        {R"(<div><img alt="logo" src="sig-image:)" + kId2 + R"("></div>)", "<div>" + tag(kId2, "logo", 200, 500) + "</div>"},
        {R"(<img src="sig-image:)" + kId1 + R"(" alt=")" + alt150 + "\">", tag(kId1, std::string(100, 'a'), 150, 50)},
        // the cut comes before escaping: never inside "&amp;"
        {R"(<img src="sig-image:)" + kId1 + R"(" alt=")" + std::string(99, 'a') + "&amp;&amp;\">",
         tag(kId1, std::string(99, 'a') + "&amp;", 150, 50)},
        {R"(<img src="sig-image:)" + kId1 + R"(" alt="a&quot;b>c">)", tag(kId1, "a&quot;b&gt;c", 150, 50)},
        {"  <p>x</p>\n ", "<p>x</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto out = clean_html(c.input, images);
        EXPECT_EQ(out, c.output);
        // Cleaning must be stable: its own output, cleaned again with the same images, has to come
        // back unchanged. Otherwise a signature saved repeatedly would drift, for example by
        // escaping "&amp;" twice.
        EXPECT_EQ(clean_html(out, images), out);
    }
}

TEST(SignatureHtml, DisplaySizes) {
    struct Case {
        std::uint32_t w, h, shown_w, shown_h;
    };
    // Images are shown at half size, halves rounded up, each side at least 1: 301 gives 150.5 and
    // so 151, 3×1 gives 2×1, and 0×0 gives 1×1. For 480×1200 the half is 240×600; the height is
    // held to 500 and the width shrinks with it, 240 × 500 / 600 = 200.
    for (auto c : {Case{300, 100, 150, 50}, Case{301, 100, 151, 50}, Case{480, 1200, 200, 500}, Case{0, 0, 1, 1},
                   Case{1, 1, 1, 1}, Case{3, 1, 2, 1}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(display_size(c.w, c.h), std::pair(c.shown_w, c.shown_h));
    }
}

TEST(SignatureHtml, ReferencedImagesInListOrder) {
    const std::vector<StoredImage> images = {image(kId1, 2, 2), image(kId2, 2, 2)};
    const std::string html = tag(kId2, "", 1, 1) + tag(kId2, "", 1, 1) + tag("6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b", "", 1, 1);
    // Two tags name the second image, yet it is returned once; the unlisted id adds nothing, and
    // the first image stays out because no tag names it.
    EXPECT_EQ(referenced(html, images), std::vector<StoredImage>{images[1]});
    EXPECT_TRUE(referenced("<p>none</p>", images).empty());
    // an unclosed tag ends the scan
    EXPECT_TRUE(referenced("<img src=\"sig-image:" + kId1 + "\"", images).empty());
}

// The expected strings fix the plain-text form to the character, so any change in where line
// breaks or spaces are made shows up here.
TEST(SignatureText, Table) {
    struct Case {
        std::string html, text;
    };
    // Rules behind the rows: a run of breaks shrinks to at most one empty line; blanks at a line's
    // end go while leading ones stay; a link's address follows its label in brackets unless the
    // label already holds it, or stands alone when there is no label; entities are decoded once,
    // after the tags are gone, so "&lt;b&gt;" survives as text. The last row shows that pre and
    // param are not taken for p.
    const std::vector<Case> cases = {
        {"<div>Ann Lee<br>Sales</div><p></p><p></p><p>+1 555</p>", "Ann Lee\nSales\n\n+1 555"},
        {R"(<a href="mailto:ann@x.test">Ann</a>)", "Ann (ann@x.test)"},
        {R"(<a href="https://x.test">see https://x.test</a>)", "see https://x.test"},
        {R"(<a href="tel:+1555"></a>)", "+1555"},
        {R"(<a href="https://x.test?a=1&amp;b=2">Site</a>)", "Site (https://x.test?a=1&b=2)"},
        {"<p>&lt;b&gt; &amp;lt; a&nbsp;b\u00A0c &zz;</p>", "<b> &lt; a b c &zz;"},
        {tag(kId1, "logo", 1, 1), ""},
        {"<p>a   </p>\n\n\n<p>  b</p>", "a\n\n  b"},
        {R"(<a href="x">unclosed)", "unclosed"},
        // the editor's nesting: a block opening after text starts a line, once
        {"<div>Demo User<div>Sales desk</div></div>", "Demo User\nSales desk"},
        {"<div>A<div>B<div>C</div></div></div>", "A\nB\nC"},
        {"<div>Ann<p>Sales</p></div>", "Ann\nSales"},
        {"<div><p>Ann</p></div><div>Sales</div>", "Ann\nSales"},
        {"<div>Ann<br><div>Sales</div></div>", "Ann\nSales"},
        {"<div>Ann<br></div><div>Sales<br></div>", "Ann\nSales"},
        {"<div>Ann</div><div><br></div><div>Sales</div>", "Ann\n\nSales"},
        {"<div><div>Ann</div></div><div><p>Sales</p></div>", "Ann\nSales"},
        {R"(<div>Ann <a href="mailto:ann@x.test">mail</a><div class="x">Sales</div></div>)", "Ann mail (ann@x.test)\nSales"},
        {"Ann<DIV>Sales</DIV>", "Ann\nSales"},
        {"<pre>Ann</pre><param>Sales", "AnnSales"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(text(c.html), c.text);
    }
}

// Decoding is a single pass: "&amp;lt;" becomes "&lt;" and stops there. A second pass would turn
// text that the writer had escaped into markup characters.
TEST(SignatureText, DecodeEntities) {
    struct Case {
        std::string in, out;
    };
    // A reference that cannot be decoded stays as written: past U+10FFFF, a surrogate such as
    // D800, no digits at all, or an unknown name. 4294967296 is 2^32, which would wrap to zero in
    // a 32-bit counter. Names match in any letter case, and a plus sign before the digits is
    // accepted.
    for (const auto& c : std::vector<Case>{{"&amp;lt;", "&lt;"},
                                           {"&#x110000;", "&#x110000;"},
                                           {"&#+65;", "A"},
                                           {"&#x+41;&#X42;&#x43;", "ABC"},
                                           {"&#xD800;&#;&#x;&#+;", "&#xD800;&#;&#x;&#+;"},
                                           {"&#4294967296;", "&#4294967296;"},
                                           {"&LT;&Nbsp;&apos;&quot;", "< '\""},
                                           {"&averylongname;", "&averylongname;"},
                                           {"a & b &amp c;", "a & b &amp c;"},
                                           {"&#20320;", "你"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decode_entities(c.in), c.out);
    }
    // A closing bracket with no opener is kept as text, whereas an opening bracket that is never
    // closed takes the rest of the string with it.
    EXPECT_EQ(strip_tags("a<b>c>d<e"), "ac>d");
}

TEST(SignatureReferences, AttributeAndImageId) {
    // The whole attribute name has to match: hreflang begins with href, and a plain substring
    // search would return "en" here.
    EXPECT_EQ(attribute(R"(<a hreflang="en" href="x">)", "href"), "x");
    EXPECT_FALSE(attribute(R"(<a hreflang="en">)", "href"));
    // A value whose closing quote is missing counts as no attribute, rather than as one running to
    // the end of the input.
    EXPECT_FALSE(attribute(R"(<a href="x)", "href"));
    // Four spellings of one uuid are accepted after the prefix: with hyphens, without them, in
    // braces, and as a urn.
    for (const std::string& ok : std::vector<std::string>{"sig-image:" + kId1, "sig-image:0f8fad5bd9cb469fa16570867728950e",
                                 "sig-image:{" + kId1 + "}", "sig-image:urn:uuid:" + kId1}) {
        EXPECT_TRUE(image_id(ok)) << ok;
    }
    // The id comes back in lower case but otherwise as spelled, braces included. It is not reduced
    // to the hyphenated form, so code comparing it with a stored id compares these exact
    // characters.
    EXPECT_EQ(image_id("sig-image:{0F8FAD5B-D9CB-469F-A165-70867728950E}"), "{" + kId1 + "}");
    // The prefix is matched in lower case only and from the very first character, and the uuid
    // must be all that follows it.
    for (const std::string& bad : std::vector<std::string>{"SIG-IMAGE:" + kId1, " sig-image:" + kId1, "sig-image:" + kId1 + "x", "sig-image:"})
        EXPECT_FALSE(image_id(bad)) << bad;
}

TEST(SignatureImages, StoredListIsReadStrictly) {
    // Carries one unknown key on purpose: extra keys are ignored, while the bad lists further down
    // show that a missing or mistyped known key is not.
    const std::string good = R"({"id":"a","content_type":"image/png","data":"AA==","size":1,"width":2,"height":3,"extra":null})";
    auto read = read_images_text("[" + good + "]");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<StoredImage>{{"a", "image/png", "AA==", 1, 2, 3}}));
    // Writing the list and reading it back must lose nothing, since the written form is what the
    // strict reader will meet again.
    EXPECT_EQ(read_images(images_json(*read)), read);
    // One bad entry refuses the entire list, as the row with a good entry followed by null shows.
    // Numbers must be non-negative integers that fit: 4294967296 is one more than a 32-bit width
    // can hold. The last row repeats a key, which a parsed object could no longer reveal because
    // it holds one value per name.
    for (const std::string& bad : std::vector<std::string>{std::string("{}"), std::string("[1]"), "[" + good + ",null]",
          R"([{"id":"a","content_type":"image/png","data":"AA==","size":1,"width":2}])",
          R"([{"id":"a","content_type":"image/png","data":"AA==","size":-1,"width":2,"height":3}])",
          R"([{"id":"a","content_type":"image/png","data":"AA==","size":1.5,"width":2,"height":3}])",
          R"([{"id":"a","content_type":"image/png","data":"AA==","size":1,"width":4294967296,"height":3}])",
          R"([{"id":"a","content_type":"image/png","data":"AA==","size":"1","width":2,"height":3}])",
          R"([{"id":"a","id":"b","content_type":"image/png","data":"AA==","size":1,"width":2,"height":3}])"}) {
        EXPECT_FALSE(read_images_text(bad)) << bad;
    }
}

// ---- crafted files ----

using testsupport::be32;
using testsupport::kPngSignature;

std::string chunk(std::string_view type, std::string_view data) { return testsupport::png_chunk(type, data); }
std::string ihdr(std::uint32_t w, std::uint32_t h) { return testsupport::png_header(w, h); }

// Compared as a whole string by the PNG and JPEG tests, so a change to the user-facing wording has
// to be made here as well.
const std::string kUnrecognised = "图片无法识别，只支持 PNG、JPG、GIF，请换一张再试";

// Folds both outcomes into one string, so a table can compare accepted and refused files alike and
// a failure prints the actual reason.
std::string refusal(std::string_view bytes) {
    auto r = inspect_image(bytes);
    return r ? "accepted" : r.error();
}

TEST(SignatureImages, PngWalkKeepsPictureChunksOnly) {
    // Signature, header and pHYs are held apart from the rest because the expected result is built
    // from the same pieces: kept chunks must be copied byte for byte, in their order.
    const std::string kept_head = kPngSignature + ihdr(2, 3) + chunk("pHYs", "123456789");
    const std::string idat = chunk("IDAT", "pixels"), iend = chunk("IEND", "");
    const std::string file = kept_head + chunk("tEXt", "Comment\0hi") + chunk("eXIf", "MM\0*") + chunk("tIME", "1234567") +
                             chunk("zTXt", "z") + chunk("iTXt", "i") + idat + iend + "trailing bytes";
    auto r = inspect_image(file);
    ASSERT_TRUE(r) << r.error();
    // The text, eXIf and time chunks are gone, and so is everything after IEND, where the walk
    // ends.
    EXPECT_EQ(r->bytes, kept_head + idat + iend);
    EXPECT_EQ(r->content_type, "image/png");
    EXPECT_EQ(r->width, 2u);
    EXPECT_EQ(r->height, 3u);

    // The chunk claims 0xFFFFFFF0 bytes where few follow. A length added to the offset in 32 bits
    // could wrap round and pass a bounds check, so it has to be held against what is left of the
    // file.
    std::string huge = kPngSignature + ihdr(2, 3) + be32(0xFFFFFFF0u) + "IDAT" + "x" + iend;
    // Besides other formats and empty input, the rows cover a header chunk that is not first, a
    // missing IEND, a zero width, a header of 7 bytes instead of 13, and a file cut at 32 bytes,
    // one short of the 8 + 25 that signature and header take.
    const std::vector<std::string> unrecognised = {
        huge,
        kPngSignature + chunk("pHYs", "123456789") + ihdr(2, 3) + idat + iend,
        kPngSignature + ihdr(2, 3) + idat + idat,
        kPngSignature + ihdr(0, 3) + idat + iend,
        kPngSignature + chunk("IHDR", "1234567") + idat + iend,
        std::string(kPngSignature + ihdr(2, 3)).substr(0, 32),
        "GIF89a" + std::string(40, '\0'),
        "RIFF\0\0\0\0WEBPVP8 " + std::string(40, '\0'),
        "BM" + std::string(60, '\0'),
        "",
        "\xFF\xD8",
    };
    for (const auto& bad : unrecognised) EXPECT_EQ(refusal(bad), kUnrecognised) << bad.size();
}

TEST(SignatureImages, SizeLimits) {
    const std::string iend = chunk("IEND", "");
    // 480×1200 is itself allowed; the next two lines go one past each side in turn. The files have
    // no IDAT chunk, which shows that the walk does not demand one.
    EXPECT_EQ(refusal(kPngSignature + ihdr(480, 1200) + iend), "accepted");
    EXPECT_EQ(refusal(kPngSignature + ihdr(481, 1) + iend), "图片尺寸太大（481×1），请重新选择图片");
    EXPECT_EQ(refusal(kPngSignature + ihdr(1, 1201) + iend), "图片尺寸太大（1×1201），请重新选择图片");
    // 8 + 25 + 12 + n + 12 bytes
    const auto sized = [&](std::size_t total) { return kPngSignature + ihdr(1, 1) + chunk("IDAT", std::string(total - 57, 'p')) + iend; };
    // Checks the helper's arithmetic first: a payload of 204'800 - 57 bytes must give a file of
    // exactly 200 × 1024, or the two boundary checks below would test the wrong sizes.
    EXPECT_EQ(sized(204'800).size(), 204'800u);
    EXPECT_EQ(refusal(sized(204'800)), "accepted");
    EXPECT_EQ(refusal(sized(204'801)), "压缩后单张图片仍超过 200KB，请换一张更简单的图片");
    // the limit counts the rebuilt file: metadata beyond it does not matter
    EXPECT_EQ(refusal(kPngSignature + ihdr(1, 1) + chunk("IDAT", std::string(204'800 - 57, 'p')) + chunk("tEXt", std::string(1000, 't')) + iend),
              "accepted");
}

std::string segment(unsigned char marker, std::string_view payload) {
    // A JPEG segment's length counts its own two bytes but not the marker, hence the + 2. It is
    // stored high byte first, and a payload above 65'533 bytes would not fit.
    const auto length = static_cast<std::uint16_t>(payload.size() + 2);
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8), static_cast<char>(length)} + std::string(payload);
}

TEST(SignatureImages, JpegWalkDropsApplicationDataAndComments) {
    const std::string app0 = segment(0xE0, "JFIF\0\1\1"), app14 = segment(0xEE, "Adobe\0\1");
    const std::string dqt = segment(0xDB, std::string(5, 'q'));
    // A frame header holds the precision, then height before width: 00 10 is 16 high and 00 20 is
    // 32 wide. Swapping the pair would pass with a square picture, so the sides differ.
    const std::string sof = segment(0xC0, std::string("\x08\x00\x10\x00\x20\x03", 6) + "xx");  // 32 × 16
    // From the scan segment on, the bytes are copied as they stand, so even "after", behind the
    // end marker, is expected in the result.
    const std::string scan = segment(0xDA, "\x01\x02") + "compressed-data" + "\xFF\xD9" + "after";
    // The two 0xFF bytes before app14 are fill, which JPEG allows ahead of a marker. The walk must
    // skip them and leave them out of the rebuilt file.
    const std::string file = "\xFF\xD8" + app0 + segment(0xE1, "Exif\0\0MM") + segment(0xE2, "ICC_PROFILE") +
                             segment(0xFE, "a comment") + "\xFF\xFF" + app14 + dqt + sof + scan;
    auto r = inspect_image(file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes, "\xFF\xD8" + app0 + app14 + dqt + sof + scan);
    EXPECT_EQ(r->content_type, "image/jpeg");
    EXPECT_EQ(r->width, 32u);
    EXPECT_EQ(r->height, 16u);

    // The last rows are about lengths: a marker with no length, one with half a length, and a
    // length of 1, which is less than the two bytes the field itself takes.
    for (const std::string& bad : {std::string("\xFF\xD8\xFF\xD9") + app0 + sof + scan,  // end before any scan
                                   "\xFF\xD8" + app0 + "\xFF\xD9" + sof + scan,
                                   ("\xFF\xD8" + app0 + sof).substr(0, 12),              // cut inside the headers
                                   "\xFF\xD8" + app0 + scan,                             // no frame: no size
                                   std::string("\xFF\xD8\xFF\xE0", 4), std::string("\xFF\xD8\xFF\xE0\x00", 5),
                                   "\xFF\xD8" + std::string("\xFF\xE0\x00\x01", 4) + sof + scan}) {
        EXPECT_EQ(refusal(bad), kUnrecognised) << bad.size();
    }
}

TEST(SignatureImages, AddingKeepsTheNamedImagesWithinTheLimits) {
    const InspectedImage small{"\x89PNG", "image/png", 4, 5};
    // The byte total is taken from the size fields, so empty data is enough here. Two such images
    // use 409'600 of the 614'400 bytes allowed, leaving room for exactly one more of the largest
    // size.
    const auto a = image(kId1, 1, 1, "image/png", "", 204'800), b = image(kId2, 1, 1, "image/png", "", 204'800);
    const auto c = image("6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b", 1, 1, "image/jpeg", "", 1);

    auto added = add_image({a, b}, {kId1, kId2}, small);
    ASSERT_TRUE(added);
    ASSERT_EQ(added->first.size(), 3u);
    // The new image goes to the end of the list and is also returned by itself, so the caller
    // learns its fresh id without searching.
    EXPECT_EQ(added->first.back(), added->second);
    EXPECT_TRUE(core::util::is_uuid(added->second.id));
    EXPECT_EQ(added->second.data, "iVBORw==");
    EXPECT_EQ(added->second.size, 4u);

    EXPECT_EQ(add_image({a, b, c}, {kId1, kId2, c.id}, small).error(), "签名最多 3 张图片，请先删掉一张");
    // ids left out of the keep set make room
    auto room = add_image({a, b, c}, {kId1}, small);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->first.size(), 2u);
    EXPECT_EQ(room->first.front(), a);
    // With an empty keep set both old images are dropped, and only the new one remains.
    EXPECT_EQ(add_image({a, b}, {}, small)->first.size(), 1u);

    const InspectedImage full{std::string(204'800, 'x'), "image/jpeg", 1, 1};
    // Three times 204'800 is 614'400, exactly 600KB, and is accepted. One byte more in the first
    // image, as set next, tips the total over.
    EXPECT_TRUE(add_image({a, b}, {kId1, kId2}, full));
    auto big = a;
    big.size = 204'801;
    EXPECT_EQ(add_image({big, b}, {kId1, kId2}, full).error(), "签名图片合计不能超过 600KB，请先删掉一张或换一张更小的");
    // A stored size this large would wrap when 4 is added, giving 3 and passing the limit. The sum
    // has to be guarded against overflow and the image refused.
    big.size = UINT64_MAX;
    EXPECT_FALSE(add_image({big}, {kId1}, small));
}

TEST(SignatureImages, Views) {
    // The stored Base64 is placed in the data URL unchanged, after the content type. Comparing
    // parsed JSON leaves key order out of the test.
    auto views = image_views({image(kId1, 2, 3, "image/png", "AA==", 1)});
    EXPECT_EQ(views, json::parse(R"([{"id":")" + kId1 +
                                 R"(","contentType":"image/png","width":2,"height":3,"size":1,"dataUrl":"data:image/png;base64,AA=="}])"));
}

TEST(SignatureOutgoing, ImagesBecomeInlineParts) {
    const auto png = image(kId1, 2, 2, "image/png", "iVBORw==");
    // Its data cannot be decoded. The image still becomes an attachment further down, with no
    // bytes, and does not stop the outgoing form from being made.
    const auto jpg = image(kId2, 2, 2, "image/jpeg", "not base64!");
    // The first image is named twice and the last tag names an image that is not stored: repeats
    // must share one part, and a tag without an image must vanish.
    const std::string html = "<p>Ann</p>" + tag(kId1, "a", 1, 1) + tag(kId2, "b", 1, 1) + tag(kId1, "c", 1, 1) +
                             tag("6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b", "gone", 1, 1);
    auto out = outgoing({html, {png, jpg}, "t"});
    ASSERT_TRUE(out);
    // The HTML refers to a part as "cid:" plus its content id, while the attachment holds the id
    // alone. The two must agree or the picture will not show in the mail.
    const std::string cid1 = "cid:signature-" + kId1 + "@tidepost", cid2 = "cid:signature-" + kId2 + "@tidepost";
    EXPECT_EQ(out->html, R"(<p>Ann</p><img src=")" + cid1 + R"(" alt="a" width="1" height="1"><img src=")" + cid2 +
                             R"(" alt="b" width="1" height="1"><img src=")" + cid1 + R"(" alt="c" width="1" height="1">)");
    EXPECT_EQ(out->text, "Ann");
    ASSERT_EQ(out->attachments.size(), 2u);
    EXPECT_EQ(out->attachments[0].filename, "signature-1.png");
    EXPECT_EQ(out->attachments[0].content_id, "signature-" + kId1 + "@tidepost");
    EXPECT_EQ(out->attachments[0].bytes, "\x89PNG");
    EXPECT_EQ(out->attachments[1].filename, "signature-2.jpg");
    EXPECT_EQ(out->attachments[1].bytes, "");
    // Counts decoded bytes of the attached parts: 4 for the PNG and 0 for the one that could not
    // be decoded.
    EXPECT_EQ(out->image_bytes, 4u);

    EXPECT_FALSE(outgoing({"", {}, ""}));
    // The only content is a tag whose image is not in the list. Once it is dropped nothing
    // remains, which gives the same empty result as a blank signature.
    EXPECT_FALSE(outgoing({tag(kId2, "", 1, 1), {png}, ""}));
    // A stored image that the HTML does not name is not attached.
    auto text_only = outgoing({"<p>Ann</p>", {png}, ""});
    ASSERT_TRUE(text_only);
    EXPECT_EQ(text_only->html, "<p>Ann</p>");
    EXPECT_TRUE(text_only->attachments.empty());
    EXPECT_EQ(text_only->image_bytes, 0u);
    // an unclosed tag is copied as it stands
    EXPECT_EQ(outgoing({"<p>Ann</p><img", {}, ""})->html, "<p>Ann</p><img");
}

}  // namespace
}  // namespace tidepost::mail::wire::signature
