// A mailbox signature's content: the HTML the editor sends, cleaned to a
// few formatting elements, links and images that name the signature's own
// images ("sig-image:" and an image id); its plain-text form; the stored
// image list and its strict reader; the check of an uploaded PNG or JPEG,
// rebuilt without its metadata; and what one outgoing message carries of a
// signature (HTML pointing at inline parts, text, the parts). Every
// function here is pure.
#pragma once

#include "mail/wire/smtp.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::mail::wire::signature {

// One image of a signature.
struct StoredImage {
    std::string id;            // UUID v4, hyphenated lower case
    std::string content_type;  // "image/png" or "image/jpeg"
    std::string data;          // the file in standard Base64 with padding
    std::uint64_t size = 0;    // bytes of the file
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const StoredImage&) const = default;
};

// The stored content of one signature.
struct SignatureRow {
    std::string html;  // as `clean_html` made it (when a save wrote it)
    std::vector<StoredImage> images;
    std::string updated_at;
};

// The image list as stored: an array of objects with the six members,
// written sorted by name.
nlohmann::json images_json(const std::vector<StoredImage>& images);
// Reads a stored image list: an array whose every element is an object
// holding "id", "content_type" and "data" as texts and "size", "width" and
// "height" as unsigned integers within their widths (other members are
// ignored). Anything else makes the whole list unreadable (none).
std::optional<std::vector<StoredImage>> read_images(const nlohmann::json& value);
// The same from JSON text, where a member named twice also makes it unreadable.
std::optional<std::vector<StoredImage>> read_images_text(std::string_view text);

// The signature HTML from the page cleaned: only div, p, br, b, strong, i,
// em, a (https, mailto and tel links, opening in a new window) and img,
// every image written `<img src="sig-image:{id}" alt="{alt}"
// width="{w}" height="{h}">` with the display size of the image of that id
// in `images`; an image naming no image of the list goes. Trimmed.
std::string clean_html(std::string_view html, const std::vector<StoredImage>& images);

// Copies of the images of `images` that cleaned `html` refers to, in list order.
std::vector<StoredImage> referenced(std::string_view html, const std::vector<StoredImage>& images);

// The plain-text form of signature HTML: links as their label and target,
// line and paragraph ends as line breaks, tags dropped, character
// references decoded, at most one empty line in a row, trimmed.
std::string text(std::string_view html);

// `text` without anything from a "<" to the next ">" (a "<" without a
// later ">" drops the rest).
std::string strip_tags(std::string_view text);

// Character references (lt, gt, amp, quot, apos, nbsp as a blank, decimal
// and hexadecimal numbers of Unicode scalar values) replaced in one pass
// from left to right; any other "&" stays as written.
std::string decode_entities(std::string_view text);

// The value of attribute `name` in one serialised start tag, as written
// between its double quotes (not decoded); none when absent.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name);

// The lower-cased id of an image reference: "sig-image:" and a UUID in the
// 32-digit, hyphenated, braced or URN form; none otherwise.
std::optional<std::string> image_id(std::string_view source);

// The size an image of `width` × `height` pixels is shown at: half its
// width, at most 200, at least 1, and the height in proportion.
std::pair<std::uint32_t, std::uint32_t> display_size(std::uint32_t width, std::uint32_t height);

// An uploaded image after the check.
struct InspectedImage {
    std::string bytes;  // rebuilt without metadata
    std::string content_type;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Recognises a PNG or JPEG by its first bytes, walks its chunks or segments
// within the file's bounds and rebuilds it without text, time, Exif, XMP,
// ICC or comment data (pixel data is never decoded). The error is the
// user's message: unrecognised, larger than 480 × 1200, or over 200KB.
std::expected<InspectedImage, std::string> inspect_image(std::string_view bytes);

// The current list with only the ids in `keep` left, and `image` added with
// a new id: the new list and the new image. The error is the user's
// message: already three images, or more than 600KB in all.
std::expected<std::pair<std::vector<StoredImage>, StoredImage>, std::string> add_image(
    const std::vector<StoredImage>& images, const std::set<std::string, std::less<>>& keep, const InspectedImage& image);

// The page's view of each image: id, contentType, width, height, size, dataUrl.
nlohmann::json image_views(const std::vector<StoredImage>& images);

// What one outgoing message adds for a signature.
struct OutgoingSignature {
    std::string html;  // image sources pointing at the inline parts ("cid:")
    std::string text;
    std::vector<smtp::OutgoingAttachment> attachments;
    std::uint64_t image_bytes = 0;
};

// None when the signature has no image tag and no text, or neither text
// nor any image that resolves.
std::optional<OutgoingSignature> outgoing(const SignatureRow& row);

}  // namespace tidepost::mail::wire::signature
