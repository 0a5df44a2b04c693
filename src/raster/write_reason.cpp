#include "raster/write_reason.h"

#include <cpl_error.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace {

// The errors a write, flush or close can give because of where the file
// goes rather than because of a bug: worth repeating to the user.
bool is_write_error(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case EROFS:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string with_write_reason(const std::string& message, int error, bool free_space_exhausted) {
  std::string reason;
  if (is_write_error(error))
    reason = std::strerror(error);
  else if (free_space_exhausted)
    reason = std::strerror(ENOSPC);
  if (reason.empty() || message.find(reason) != std::string::npos) return message;
  if (message.empty()) return reason;
  return message + " (" + reason + ")";
}

bool file_system_full(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct statvfs st;
  return statvfs(directory.c_str(), &st) == 0 && st.f_bavail == 0;
}

void add_write_reason(const std::string& path, int error) {
  const CPLErr type = CPLGetLastErrorType();
  const CPLErrorNum number = CPLGetLastErrorNo();
  const std::string message = CPLGetLastErrorMsg();
  // statvfs is asked only when errno gives nothing to go by.
  const bool full = !is_write_error(error) && file_system_full(path);
  const std::string text = with_write_reason(message, error, full);
  if (text == message) return;
  // Kept as GDAL's last error (without calling the handlers, which would
  // report it a second time) so that whoever words the failure finds it.
  CPLErrorSetState(type == CE_None ? CE_Failure : type, number == CPLE_None ? CPLE_FileIO : number,
                   text.c_str());
}
