// The write-ahead log component: the one owner of the project's bytes on
// disk. It frames, checksums, segments and syncs records (log.h), writes
// small files atomically (atomic_file.h), and does every file operation
// through a file layer (file_layer.h) that tests replace with one that
// builds the disk image of a crash (memory_file_layer.h). Errors are
// WalError (error.h). What a corrupt log still holds is read by salvage.h,
// included on its own (only a repairing caller needs it).
//
// Each header states its thread-safety contract and invariants; the on-disk
// formats are in docs/wal_format.md and what is durable when in docs/wal.md.
#pragma once

#include "core/wal/atomic_file.h"
#include "core/wal/error.h"
#include "core/wal/file_layer.h"
#include "core/wal/log.h"
#include "core/wal/memory_file_layer.h"
