/*
 * Holds what a model is told about the apply_patch call: the Markdown description with the patch
 * grammar, and the record from which both the parameter schema and the argument codec are derived.
 * The markers in the description are the ones parse_patch compares against, so a change to the
 * format has to be made in both places. The description is a raw string literal, which ends at the
 * first closing parenthesis followed directly by a double quote; keep that pair out of the text.
 */
#include "dovek-tools/workspace/apply_patch/args.h"

#include "dovek-tools/codec_support.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::apply_patch {

// The three compound words of the second paragraph use U+2011 (non-breaking hyphen).
const std::string_view kDescription = R"(## `apply_patch`

Use the `apply_patch` shell command to edit files.
Your patch language is a stripped‑down, file‑oriented diff format designed to be easy to parse and safe to apply. You can think of it as a high‑level envelope:

*** Begin Patch
[ one or more file sections ]
*** End Patch

Within that envelope, you get a sequence of file operations.
You MUST include a header to specify the action you are taking.
Each operation starts with one of three headers:

*** Add File: <path> - create a new file. Every following line is a + line (the initial contents).
*** Delete File: <path> - remove an existing file. Nothing follows.
*** Update File: <path> - patch an existing file in place (optionally with a rename).

May be immediately followed by *** Move to: <new path> if you want to rename the file.
Then one or more “hunks”, each introduced by @@ (optionally followed by a hunk header).
Within a hunk each line starts with:
- a space for a context line that stays unchanged,
- "-" for a line to remove,
- "+" for a line to add.

For instructions on [context_before] and [context_after]:
- By default, show 3 lines of code immediately above and 3 lines immediately below each change. If a change is within 3 lines of a previous change, do NOT duplicate the first change’s [context_after] lines in the second change’s [context_before] lines.
- If 3 lines of context do not uniquely identify the snippet of code within the file, use the @@ operator to name the class or function that contains it. For instance:
@@ class BaseClass
[3 lines of pre-context]
- [old_code]
+ [new_code]
[3 lines of post-context]

- If a code block repeats so often in a class or function that a single @@ line and 3 lines of context still cannot identify it, use several @@ lines to step down to the right context. For instance:

@@ class BaseClass
@@ 	 def method():
[3 lines of pre-context]
- [old_code]
+ [new_code]
[3 lines of post-context]

The full grammar definition is below:
Patch := Begin { FileOp } End
Begin := "*** Begin Patch" NEWLINE
End := "*** End Patch" NEWLINE
FileOp := AddFile | DeleteFile | UpdateFile
AddFile := "*** Add File: " path NEWLINE { "+" line NEWLINE }
DeleteFile := "*** Delete File: " path NEWLINE
UpdateFile := "*** Update File: " path NEWLINE [ MoveTo ] { Hunk }
MoveTo := "*** Move to: " newPath NEWLINE
Hunk := "@@" [ header ] NEWLINE { HunkLine } [ "*** End of File" NEWLINE ]
HunkLine := (" " | "-" | "+") text NEWLINE

A full patch can combine several operations:

*** Begin Patch
*** Add File: hello.txt
+Hello world
*** Update File: src/app.py
*** Move to: src/main.py
@@ def greet():
-print("Hi")
+print("Hello, world!")
*** Delete File: obsolete.txt
*** End Patch

It is important to remember:

- You must include a header with your intended action (Add/Delete/Update)
- You must prefix new lines with `+` even when creating a new file
- File references can only be relative, NEVER ABSOLUTE.

You invoke this tool with one structured argument named `input`, whose value is the entire patch envelope as a single string (including `*** Begin Patch` and `*** End Patch`):

```json
{"input": "*** Begin Patch\n*** Add File: hello.txt\n+Hello, world!\n*** End Patch\n"}
```
)";

// Ties the one field of ApplyPatchArgs to its JSON name, "input", and its limits. The tag
// parameter carries no data; it only selects the overload for this type.
constexpr auto describe(dovek_formats::tag_t<ApplyPatchArgs>) {
  using namespace dovek_formats;
  // The length limit comes from kMaxPatchBytes, but the description writes 262144 out by hand, as
  // it does the 32 operations and the 4 and 16 MiB that apply_hunks enforces. Raising a limit
  // means editing this text too, or the model will be told the old one.
  return record<ApplyPatchArgs>(
      "ApplyPatchArgs",
      req("input", &ApplyPatchArgs::input)
          .with({.description = "Full patch envelope including Begin/End Patch markers. At most 262144 UTF-8 bytes "
                                "and 32 operations; source files at most 4 MiB each, 16 MiB total. Split larger "
                                "patches.",
                 .max_length = kMaxPatchBytes}));
}

// Generated from describe above, so a field added there appears in the schema without a change
// here.
dovek_formats::json::Value ApplyPatchTool::parameters_schema() { return dovek_formats::json_schema<ApplyPatchArgs>(); }

}  // namespace dovek_tools::apply_patch

// Stands outside the namespace, with the type fully qualified, to match the DOVEK_DECLARE_CODEC
// line in the header.
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::apply_patch::ApplyPatchArgs);
