#include "ProgramArguments.h"

ProgramArguments splitProgramArguments(const std::vector<QByteArray>& arguments,
                                       const QStringList& valueOptions) {
    ProgramArguments split;
    if (arguments.empty()) {
        return split;
    }
    split.rest.push_back(arguments.front());
    for (size_t i = 1; i < arguments.size(); ++i) {
        const QByteArray& argument = arguments[i];
        if (argument == "--") {
            // What follows is no option of the program's; the toolkit sees it as it always did.
            split.rest.insert(split.rest.end(), arguments.begin() + long(i), arguments.end());
            break;
        }
        if (!argument.startsWith("--")) {
            split.rest.push_back(argument);
            continue;
        }
        const int assign = argument.indexOf('=');
        const QByteArray name = argument.mid(2, assign < 0 ? -1 : assign - 2);
        if (!valueOptions.contains(QString::fromLocal8Bit(name))) {
            split.rest.push_back(argument);
            continue;
        }
        split.own.push_back(argument);
        if (assign < 0 && i + 1 < arguments.size()) {
            split.own.push_back(arguments[++i]);
        }
    }
    return split;
}

QStringList programParserArguments(const ProgramArguments& split, const QStringList& leftByToolkit) {
    // The program's options go last among the options, so that one given without its value at the end
    // of the command line still lacks it, and before "--", after which nothing is an option.
    const QStringList rest = leftByToolkit.mid(1);
    const int end = rest.indexOf(QStringLiteral("--"));
    QStringList parsed{leftByToolkit.value(0)};
    parsed.append(rest.mid(0, end));
    for (const QByteArray& argument : split.own) {
        parsed.append(QString::fromLocal8Bit(argument));
    }
    if (end >= 0) {
        parsed.append(rest.mid(end));
    }
    return parsed;
}
