// The status with which a source (or a thread that pushes) ends when the chain it pushes into
// throws: DiskFull and FileWriteIO for the two file-write errors, GenericFailure for the rest.
#pragma once

#include <exception>

#include "media_pipeline/file_write_errors.h"
#include "media_pipeline/media_types.h"

namespace norva_meetings {

inline MediaFilterError failureStatusOf(const std::exception& e) {
  if (dynamic_cast<const FileWriteDiskFullError*>(&e) != nullptr) return MediaFilterError::DiskFull;
  if (dynamic_cast<const FileWriteIOError*>(&e) != nullptr) return MediaFilterError::FileWriteIO;
  return MediaFilterError::GenericFailure;
}

}  // namespace norva_meetings
