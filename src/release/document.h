// The release information document as the release verifier reads it: a generic JSON value whose
// numbers keep their literal text, and the canonical unsigned byte form its signature covers.
//
// Pure computation on bytes in memory, safe from any thread. Nesting is bounded only by the
// 64 KiB input cap, so reading, checking, writing and destroying a document never recurse: a
// document nested as deeply as 65,536 bytes allow is handled with a constant call depth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace corvane::release {

// Input bounds of Decode, in bytes.
inline constexpr size_t kMaxDocumentBytes = 65'536;

// A decoded release information document: its top-level members in document order. Move-only,
// since a copy of a deep tree would recurse.
class Document {
 public:
  Document() = default;
  explicit Document(base::json::Object object) : object_(std::move(object)) {}
  Document(Document&&) noexcept = default;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  const base::json::Object& object() const { return object_; }
  // The member named exactly `key`, or nullptr.
  const base::json::Value* Find(std::string_view key) const { return object_.Find(key); }

 private:
  base::json::Object object_;
};

// Reads one JSON object of 1 to 65,536 bytes. Keys are compared byte for byte: a key repeated in
// one object is refused, keys differing only in letter case are kept (the strict record decoding
// of the update manager refuses those later). Errors: "release manifest size is invalid",
// "release manifest is invalid JSON", "release manifest contains duplicate field %q",
// "release manifest has trailing data", "release manifest must be a JSON object".
base::Result<Document> Decode(std::string_view raw);

// The bytes the signature covers: every top-level member but "signature", written compactly with
// object members sorted by key in byte order at every level, numbers as written, and strings
// escaped minimally (quote, backslash and control characters only). Values are checked in that
// sorted order, so the first fault found is always the same: "signed release numbers must be
// integers", "release manifest keys must be ASCII", "signed release strings must be ASCII".
base::Result<std::string> CanonicalUnsigned(const Document& document);

}  // namespace corvane::release
