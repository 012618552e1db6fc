#pragma once

#include <QByteArray>
#include <QStringList>

#include <vector>

// The command line split between the program and the toolkit. The toolkit takes some options for itself
// before the program reads its own (on X11 "-geometry"/"--geometry", "-display", "-name", "-title" and
// more, with their values) and applies them on its own, and it would take a value of the program's
// options that looks like one of its own ("--password -reverse"). The program's options and their
// values are therefore kept out of the toolkit's sight and handed to the program's parser as given.
struct ProgramArguments {
    // The program's options as written, each followed by its value unless given as "--name=value".
    std::vector<QByteArray> own;
    // The program name and everything else, for the toolkit; what it leaves is parsed with `own`.
    std::vector<QByteArray> rest;
};

// Options are recognised as the program's parser reads them: "--name value" takes the next argument
// whatever it is, "--name=value" is one argument, and "--" ends the options. `valueOptions` are the
// names of the program's options, all of which take a value.
ProgramArguments splitProgramArguments(const std::vector<QByteArray>& arguments,
                                       const QStringList& valueOptions);

// The arguments for the program's parser: what the toolkit left of the rest (`leftByToolkit`, the program
// name first) with the program's own options put back.
QStringList programParserArguments(const ProgramArguments& split, const QStringList& leftByToolkit);
