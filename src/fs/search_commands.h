// The interface commands of find in files and quick open. A file whose name is not UTF-8 is answered by its text
// (U+FFFD for each ill-formed sequence) and, as `rawPath`, by its exact bytes as `escape_raw_bytes` writes them
// (in the lists of quick open, as the entry {path, rawPath} in place of the text: `path_entry`); a `path`
// argument takes that form back as {"raw": ...}.
//
//   fs_search        {root, query, regex?, matchCase?, wholeWord?, include?: [glob], exclude?: [glob],
//                     ignored?, large?, context?, maxResults?, replace?, id?, buffers?: [{path, text}],
//                     onResult: channel}
//                    -> {files, matches, searched, binarySkipped, largeSkipped, skipped?: [{path, rawPath?, reason:
//                    "large" | "binary"}] (the first 100), costlyLines?, truncated, cancelled, ms}; files over 20 MB
//                    are searched too with `large`
//                    Results come over the channel while the search runs, as {"type":"files","files":[file]}
//                    messages, each file {path, rawPath?, matches, ignored?, unsaved?, lines: [{n, text, cut?, ranges?,
//                    with?}]}
//                    (a line without ranges is context; ranges in UTF-16 code units of `text`; with `replace`,
//                    `with` holds each range's replacement). All of them are sent before the answer. `buffers`
//                    are the texts of files open with changes not saved, searched in place of the disk's.
//   fs_search_cancel {id}   stops the calling window's search `id` (its answer says `cancelled`); a search also
//                    stops when its channel is gone.
//   fs_replace       {root, query, regex?, matchCase?, wholeWord?, replace, files: [{path, matches}], buffers?}
//                    -> {token, replaced: [{path, rawPath?, replacements}], edited: [{path, rawPath?, replacements,
//                    text}], skipped: [{path, rawPath?, reason}], replacements}
//                    replaces in the files the person was shown (a file whose matches changed since is skipped),
//                    each written atomically, and keeps the old texts for one undo. A file of `buffers` is
//                    replaced in that text and answered in `edited`, for the editor; its file is not written.
//                    Files open unsaved in other windows (`fs_unsaved_set`) are searched and replaced in those
//                    texts too: such a file's new text goes to each of those windows as "fs:unsaved-edit"
//                    {root, path, replacements, before, after} and its `edited` entry names them in `windows`
//                    (`text` only when the caller sent it among `buffers`); a file whose unsaved texts differ
//                    between windows is skipped. Without `buffers`, the caller's own last list stands for them.
//   fs_unsaved_set   {seq, files: [{root, path, version?, text} | {root, path, version, same: true}]} ->
//                    {taken, missing}: the calling window's files open with changes not saved, its whole list
//                    each time (a list of a lower `seq` than one taken before is dropped, `taken` false). A file
//                    sent `same` keeps the text of that version from the window's previous list; `missing` lists
//                    the positions of those whose text was not here, for the window to send again in full. The
//                    list goes when the window closes.
//   fs_unsaved_held  {} -> null | {files: [{root, path, rawPath?, text}]}: the calling window's list as it was when
//                    its page ended (crashed, killed), for the page loaded in its place; null when its page has
//                    not ended since it last took them back.
//   fs_unsaved_release {} -> null: the page has the held texts back in its editors; they go.
//   fs_replace_undo  {token} -> {restored: [path], skipped: [{path, reason}]}: every file of that replace back as
//                    it was, unless it changed since; "nothing to undo: ..." once the replace is no longer kept.
//   project_files    {root, ignored?} -> {files: [path | {path, rawPath}], truncated}: every file of the
//                    project (the ignore rules honoured unless `ignored`), sorted by bytes, at most 200,000.
//   project_files_find {root, query?, limit?, fresh?} -> {files: [path | {path, rawPath}], total, indexed}: the
//                    files of the whole project (no cap) that hold the query's letters in order, best first by a
//                    quick score, at most `limit` (1,000; up to 5,000); the index is built on first use and again
//                    with `fresh`.
//
// Lifetime: the table captures `state` by reference; it must outlive every call.
#pragma once

#include <memory>

#include "core/command.h"
#include "fs/unsaved_buffers.h"
#include "project/app_state.h"

namespace q7 {

/// `unsaved` is shared with the window-closed clean-up, which forgets a closed window's list.
CommandTable search_commands(AppState& state, std::shared_ptr<UnsavedBuffers> unsaved);

}  // namespace q7
