#include "platform/msi_database.h"

#include <libmsi.h>

#include <fmt/format.h>

namespace corvane::platform {
namespace {

// The installer engine's code of a failure: libmsi reports Windows Installer result codes in its
// errors; a failure without one counts as ERROR_FUNCTION_FAILED (1627).
constexpr int kFunctionFailed = 1627;

base::Error MsiFailure(std::string_view what, GError* err) {
  const int code = err != nullptr && err->code != 0 ? err->code : kFunctionFailed;
  std::string message = fmt::format("{}: {}", what, err != nullptr ? err->message : "failed");
  if (err != nullptr) g_error_free(err);
  return base::Error::WithPayload(std::move(message), MsiStatus{code});
}

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

}  // namespace

struct MsiDatabase::Impl {
  GPtr<LibmsiDatabase> db;
};

MsiDatabase::MsiDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MsiDatabase::MsiDatabase(MsiDatabase&&) noexcept = default;
MsiDatabase& MsiDatabase::operator=(MsiDatabase&&) noexcept = default;
MsiDatabase::~MsiDatabase() = default;

base::Result<MsiDatabase> MsiDatabase::OpenReadOnly(std::string_view path) {
  GError* err = nullptr;
  const std::string p(path);
  LibmsiDatabase* db = libmsi_database_new(p.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err);
  if (db == nullptr) return base::Fail(MsiFailure("open installer database", err));
  if (err != nullptr) g_error_free(err);
  auto impl = std::make_unique<Impl>();
  impl->db.reset(db);
  return MsiDatabase(std::move(impl));
}

base::Result<std::optional<std::string>> MsiDatabase::Property(std::string_view name) {
  const std::string sql =
      fmt::format("SELECT `Value` FROM `Property` WHERE `Property` = '{}'", name);
  GError* err = nullptr;
  GPtr<LibmsiQuery> query(libmsi_query_new(impl_->db.get(), sql.c_str(), &err));
  if (!query) return base::Fail(MsiFailure("open installer database view", err));
  if (!libmsi_query_execute(query.get(), nullptr, &err)) {
    return base::Fail(MsiFailure("run installer database view", err));
  }
  GPtr<LibmsiRecord> record(libmsi_query_fetch(query.get(), &err));
  if (err != nullptr) g_error_free(err);
  if (!record) return std::optional<std::string>();
  gchar* value = libmsi_record_get_string(record.get(), 1);
  if (value == nullptr) return base::Fail(MsiFailure("read installer property", nullptr));
  std::string out(value);
  g_free(value);
  (void)libmsi_query_close(query.get(), nullptr);
  return std::optional<std::string>(std::move(out));
}

base::Result<std::string> MsiDatabase::PackageCode() {
  GError* err = nullptr;
  GPtr<LibmsiSummaryInfo> info(libmsi_summary_info_new(impl_->db.get(), 0, &err));
  if (!info) return base::Fail(MsiFailure("open installer summary", err));
  const gchar* value = libmsi_summary_info_get_string(info.get(), LIBMSI_PROPERTY_UUID, &err);
  if (value == nullptr) return base::Fail(MsiFailure("read installer package code", err));
  if (err != nullptr) g_error_free(err);
  return std::string(value);
}

}  // namespace corvane::platform
