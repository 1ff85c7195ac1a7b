// Subcommands of tw-search-probe, a test tool that runs the pieces of semantic
// search on files and prints what they make of them. Each subcommand is one
// function taking its own arguments (the words after its name) and answering
// the process's exit status; main.cpp lists them in its table.
//
// Output goes to stdout; errors go to stderr as one line. Exit status 0 means
// the command succeeded, 1 that the input was refused, 2 a usage error.
#pragma once

#include <span>
#include <string_view>

namespace tw::probe {

using Args = std::span<const std::string_view>;

inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

// index_commands.cpp
// chunk FILE: the passages of the page text in FILE as a JSON array of
// {"pos", "heading", "text"}, one passage per line.
int chunk(Args args);
// index-check FILE: reads FILE as an index file and prints
// {"pages": N, "passages": M, "vectors": V}, or the error text on stderr
// (exit status 1).
int index_check(Args args);

// model_commands.cpp
// fetch-model --hub URL --digests FILE --dir D: makes D hold the six model
// files as the hub at URL serves them in its resolve-path layout, each checked
// against its digest in FILE (lines "<sha256>  <local path>", as sha256sum
// writes them), then NOTICE.txt. Prints each phase on stderr; a failure's
// text goes to stderr with exit status 1.
int fetch_model(Args args);

// tokenize_command.cpp
// tokenize --tokenizer FILE TEXT: the tokens of TEXT as
// {"pieces": [...], "ids": [...], "windows": [[ids of each framed window]]}.
// With --text-file F the text is F's bytes; --summary prints only
// {"windows": W, "tokens": N, "seconds": S}: the framed windows, their
// tokens and the time encoding took. A refused
// tokenizer file gives its reason on stderr (exit status 1).
int tokenize(Args args);

// embed_command.cpp
// embed --model-dir D [--query] TEXT: the embedding of TEXT, marked as a
// query or a passage, with the model files in D (tokenizer.json and
// onnx/model_int8.onnx, used without checking their digests): a JSON array of
// 384 numbers on one line. A failure's text goes to stderr (exit status 1).
int embed(Args args);

}  // namespace tw::probe
