// A table entry for a list that is always written, as null when it is empty, and that reads both
// null and an empty array as empty. Internal to the workflow package's records.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/json/bind.h"

namespace corvane::workflow::internal {

template <class R, class T>
class NullListOps final : public base::json::FieldDef<R>::Ops {
 public:
  explicit NullListOps(std::vector<T> R::*member) : member_(member) {}
  base::Status Read(const base::json::Value& v, R& r, base::json::BindState& st) const override {
    return base::json::ReadInto(v, r.*member_, st);
  }
  void Write(const R& r, base::json::Writer& w) const override {
    if ((r.*member_).empty()) {
      w.Null();
    } else {
      base::json::WriteFrom(r.*member_, w);
    }
  }
  bool Empty(const R& r) const override { return (r.*member_).empty(); }

 private:
  std::vector<T> R::*member_;
};

template <class R, class T>
base::json::FieldDef<R> NullList(std::string_view key, std::vector<T> R::*member) {
  return base::json::FieldDef<R>(key, false, std::make_shared<NullListOps<R, T>>(member));
}

}  // namespace corvane::workflow::internal
