#pragma once

#include "archive/filesystem/opened_archive.h"

// Gives back the pages that the free-space maps count as in use but that nothing names: the free-space
// maps, the directory and every file's map and data pages are walked, and the rest is freed. A run that
// died while it wrote a file leaves its pages so. Nothing is freed when a file's map cannot be read (its
// pages could not be told from the unnamed ones). Returns the number of pages given back. The archive
// must have no file open.
int32_t ReclaimUnnamedPages(OpenedArchive &Arc);

// Whether the free-space maps count more pages in use than the directory and the maps name, counted from
// the files' sizes without reading a map: a cheap look, at every opening for writing, for the pages a
// change that failed (or a run that died) left taken. A true answer is worth the walk of
// ReclaimUnnamedPages.
bool MayHoldUnnamedPages(OpenedArchive &Arc);
