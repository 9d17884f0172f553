// pw-publish: publishes fork client packages and program releases, signed,
// into an update server tree, and serves such a tree.
#include "common/whole_file.h"
#include "http_service.h"
#include "net/zip_pack.h"
#include "store/harvester_cfg.h"
#include "update/executable_check.h"
#include "update/signature.h"
#include "update/version_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>

namespace {

// Printed on standard error after bad usage and on standard output for --help. What parse()
// accepts comes from the option table in main(), not from this text, so a new option has to be
// added in both places.
constexpr const char* kUsage =
    "usage: pw-publish keygen <private-key-file>\n"
    "       pw-publish fork <server-root> <client-folder> --name <fork> --version <v>\n"
    "                  --key <private-key-file> [--password-file <f>]\n"
    "       pw-publish program <server-root> <executable> --version <v>\n"
    "                  --key <private-key-file> [--platform windows|linux]\n"
    "                  [--program plotWarden|plotwarden-headless]\n"
    "       pw-publish serve <server-root> [--port <p>] [--bind <address>]\n"
    "\n"
    "keygen   makes an Ed25519 key pair: the private key into the file (PEM, mode\n"
    "         0600, never over an existing file), the public key on standard output\n"
    "         (base64 of its 32 bytes: what plotWarden's \"updateKeys\" setting takes)\n"
    "fork     packs the client folder under a top folder named after the fork,\n"
    "         encrypted with the archive password, into\n"
    "         update/blockchain_list/<fork>.zip with its signature (which names\n"
    "         the version), and sets the fork's version in update/blockchain.txt;\n"
    "         links in the folder are left out (and listed)\n"
    "program  copies the executable to update/plotWarden.exe (windows) or\n"
    "         update/linux/plotWarden (linux) with its signature and version file;\n"
    "         the platform is the file's own (a Windows or a Linux program, whole);\n"
    "         --platform, when given, must agree with it; the version begins with\n"
    "         \"v\" (v4.0.11);\n"
    "         --program plotwarden-headless publishes the headless program\n"
    "         (update/linux/plotwarden-headless, update/plotwarden-headless.exe)\n"
    "serve    serves the tree over HTTP (GET, HEAD, byte ranges; default\n"
    "         127.0.0.1:26699; port 0 picks a free one)\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on bad usage.\n";

// Returns the exit status for bad usage, so that a command can end with "return usage(...)". Use
// it for mistakes in the arguments, and fail() for work that went wrong.
int usage(const std::string& why) {
    std::cerr << "pw-publish: " << why << "\n" << kUsage;
    return 2;
}
// Returns the exit status for failure. The text is converted to the local 8-bit encoding because
// it often holds file paths meant for the console.
int fail(const QString& why) {
    std::cerr << "pw-publish: " << why.toLocal8Bit().constData() << "\n";
    return 1;
}

// "--opt value" pairs after the positional arguments.
struct Args {
    // A non-empty error means parsing stopped early and the other two members are incomplete, so
    // main() checks it before it runs a command.
    QStringList positional;
    std::map<QString, QString> options;
    QString error;
};
// Options and positional arguments may be mixed in any order, and a repeated option keeps its last
// value. The word after an option is taken as its value even when it begins with "--": in "--key
// --version v1" the key becomes "--version" and "v1" is left as a positional argument, which the
// command's own count check then sees.
Args parse(const QStringList& args, const QStringList& known) {
    Args out;
    for (int i = 0; i < args.size(); ++i) {
        if (!args[i].startsWith(QLatin1String("--"))) {
            out.positional << args[i];
            continue;
        }
        if (!known.contains(args[i])) {
            out.error = "unknown option " + args[i];
            return out;
        }
        if (i + 1 >= args.size()) {
            out.error = "missing value after " + args[i];
            return out;
        }
        out.options[args[i]] = args[i + 1];
        ++i;
    }
    return out;
}

// Creates the missing parent folders first, then writes. An empty result means success; otherwise
// it is the error text, ready for fail(). The result of mkpath is not looked at, since a folder
// that could not be made shows up as a failed write.
QString writeWhole(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A server sending this file at this moment keeps it in place on Windows:
    // the write waits for it a moment.
    return pw::writeFileWhole(path, data).text();
}

// Only the public key goes to standard output, with nothing around it, so that a script can
// capture it. Messages go to standard error.
int keygen(const Args& a) {
    if (a.positional.size() != 1) return usage("keygen takes one file");
    auto [key, err] = pw::generateSigningKey(a.positional[0]);
    if (err) return fail(err.text());
    std::cout << key.toStdString() << std::endl;
    return 0;
}

// The steps run in a fixed order: check the arguments, pack the folder, sign the finished archive,
// then change the version list. The list comes last, so a failure in packing or signing leaves the
// announced version as it was.
int publishFork(const Args& a) {
    if (a.positional.size() != 2) return usage("fork takes a server root and a client folder");
    for (const char* o : {"--name", "--version", "--key"})
        if (!a.options.count(o)) return usage(std::string("fork needs ") + o);
    const QString root = a.positional[0], folder = a.positional[1];
    const QString name = a.options.at("--name"), version = a.options.at("--version");
    // The names and versions the program takes (a line break broke the
    // sidecar and the version list).
    if (!pw::isForkNameText(name))
        return usage("bad fork name \"" + name.toStdString() +
                     "\": 1 to 64 letters, digits and . - _, beginning with a letter or digit");
    if (!pw::isVersionText(version))
        return usage("bad version \"" + version.toStdString() +
                     "\": 1 to 64 letters, digits and . - + ~ _, beginning with a letter or digit");
    QString password = QString::fromLatin1(pw::kDefaultArchivePassword);
    if (a.options.count("--password-file")) {
        QFile f(a.options.at("--password-file"));
        if (!f.open(QIODevice::ReadOnly)) return fail(f.fileName() + ": " + f.errorString());
        // Only the first line counts, read up to a limit of 4096 bytes. Trimming drops the line
        // break, which would otherwise become part of the password, and also spaces at either end.
        // A blank first line is refused instead of falling back to the default password.
        password = QString::fromUtf8(f.readLine(4096)).trimmed();
        if (password.isEmpty()) return fail(f.fileName() + " holds no password");
    }
    const QString zipName = name + ".zip";
    const QString zip = root + "/update/blockchain_list/" + zipName;
    QDir().mkpath(QFileInfo(zip).absolutePath());
    if (!QFileInfo(folder).isDir()) return fail(folder + " is not a folder");
    QStringList links;
    if (const pw::Error err = pw::packFolder(folder, name, password, zip, 0, &links))
        return fail(err.text());
    // Links cannot be unpacked (and could lead anywhere): left out, and said.
    for (const QString& link : links)
        std::cerr << "pw-publish: left out link " << link.toLocal8Bit().constData() << "\n";
    // The signature is made from the archive on disk, so this has to follow packFolder, and any
    // later change to the archive needs a new signature.
    auto [sidecar, err] = pw::signFile(zip, zipName, version, a.options.at("--key"));
    if (err) return fail(err.text());
    if (QString e = writeWhole(zip + ".sig", sidecar); !e.isEmpty()) return fail(e);
    // The version list: other forks' entries kept.
    const QString listPath = root + "/update/blockchain.txt";
    // With no list yet, publishing starts from an empty object and creates one. A list that opens
    // but does not parse as a JSON object stops the command, because writing it back would lose
    // the other forks' entries.
    QJsonObject list;
    // Read and closed before it is replaced: Windows replaces no file we hold open.
    if (QFile in(listPath); in.open(QIODevice::ReadOnly)) {
        QJsonParseError perr;
        const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &perr);
        if (perr.error != QJsonParseError::NoError || !doc.isObject())
            return fail(listPath + " is not a JSON object");
        list = doc.object();
    }
    // Adds the fork or replaces its earlier version; publishing the same name again never makes a
    // second entry.
    list[name] = version;
    if (QString e = writeWhole(listPath, QJsonDocument(list).toJson(QJsonDocument::Indented));
        !e.isEmpty())
        return fail(e);
    std::cout << "published " << name.toStdString() << " " << version.toStdString() << std::endl;
    return 0;
}

// The file's own headers decide the platform, and with it the target folder and name. The program
// is copied first, then signed in place, and the version file is written last, so a failed copy or
// signature leaves the announced version unchanged.
int publishProgram(const Args& a) {
    if (a.positional.size() != 2) return usage("program takes a server root and an executable");
    for (const char* o : {"--version", "--key"})
        if (!a.options.count(o)) return usage(std::string("program needs ") + o);
    const QString root = a.positional[0], exe = a.positional[1];
    // An unknown platform word is bad usage (status 2) and is caught before the executable is
    // looked at. A valid word that disagrees with the file is found further down and is a failure
    // (status 1).
    if (a.options.count("--platform") && a.options.at("--platform") != "linux" &&
        a.options.at("--platform") != "windows")
        return usage("bad platform: " + a.options.at("--platform").toStdString());
    const QString version = a.options.at("--version");
    // The program offers only version texts that begin with "v".
    if (!pw::isProgramVersionText(version))
        return usage("bad version \"" + version.toStdString() +
                     "\": a program version is \"v\" and a digit, then up to 62 letters, "
                     "digits and . - + ~ _ (v4.0.11)");
    const QString program =
        a.options.count("--program") ? a.options.at("--program") : QStringLiteral("plotWarden");
    if (program != "plotWarden" && program != "plotwarden-headless")
        return usage("bad program: " + program.toStdString());
    // A release is a program for one system, whole: the file says which.
    // (Published by name alone, a Windows program became the Linux release
    // and a headless program wrote it over itself.)
    if (!QFileInfo(exe).isFile()) return fail(exe + " is not a file");
    const pw::ExecutableFacts facts = pw::inspectExecutable(exe);
    if (facts.kind == pw::ExecutableKind::None)
        return fail(exe + " is not a Windows or a Linux program");
    // This name is compared with the --platform value and with "windows" below, so it has to use
    // the same spelling as the option.
    const QString platform = pw::executableKindName(facts.kind);
    if (!facts.whole) return fail(exe + " is cut short: its headers place parts past its end");
    if (a.options.count("--platform") && a.options.at("--platform") != platform)
        return fail(exe + " is a " + platform + " program, not a " + a.options.at("--platform") +
                    " one");
    const bool windows = platform == "windows";
    // For plotWarden, a Windows file goes to update/plotWarden.exe and a Linux file to
    // update/linux/plotWarden. The sidecar adds ".sig" to that full name, while the version file
    // uses the name without ".exe": update/plotWarden.txt on Windows.
    const QString name = windows ? program + ".exe" : program;
    const QString dir = root + (windows ? "/update/" : "/update/linux/");
    QFile in(exe);
    if (!in.open(QIODevice::ReadOnly)) return fail(exe + ": " + in.errorString());
    if (QString e = writeWhole(dir + name, in.readAll()); !e.isEmpty()) return fail(e);
    // The copy is written from bytes alone and does not take over the source's execute permission.
    // The bits are added to those the new file already has, so its read and write permissions
    // stay.
    QFile::setPermissions(dir + name, QFile::permissions(dir + name) | QFile::ExeOwner |
                                          QFile::ExeGroup | QFile::ExeOther);
    // Signs the published copy, not the source file, under the bare file name without its folder.
    auto [sidecar, err] = pw::signFile(dir + name, name, version, a.options.at("--key"));
    if (err) return fail(err.text());
    if (QString e = writeWhole(dir + name + ".sig", sidecar); !e.isEmpty()) return fail(e);
    if (QString e = writeWhole(dir + program + ".txt", version.toUtf8()); !e.isEmpty())
        return fail(e);
    std::cout << "published " << name.toStdString() << " " << version.toStdString() << std::endl;
    return 0;
}

// Runs until it is asked to stop and then returns 0. Files are looked up anew for each request, so
// a release published into the tree meanwhile is served without a restart.
int serve(const Args& a) {
    if (a.positional.size() != 1) return usage("serve takes a server root");
    // The root is made canonical once, with links and ".." resolved, because the handler compares
    // canonical file paths against it as text. A folder that does not exist gives an empty string.
    const QString rootPath = QDir(a.positional[0]).canonicalPath();
    if (rootPath.isEmpty()) return fail(a.positional[0] + " does not exist");
    int port = 26699;
    if (a.options.count("--port")) {
        bool ok = false;
        // toInt clears ok for text that is not a number. The range check also makes the later cast
        // to quint16 exact; 0 is allowed and asks for a free port.
        port = a.options.at("--port").toInt(&ok);
        if (!ok || port < 0 || port > 65535) return usage("bad port");
    }
    const QString bind = a.options.count("--bind") ? a.options.at("--bind") : "127.0.0.1";

    // A mirror serves everyone, but no client can hold it: bounded
    // connections, a whole-request deadline, and a minute for a reader that
    // pauses (a busy desktop) before it is cut.
    pw::HttpLimits limits;
    // Four addresses at their own limit of 16 already fill all 64 connections, so change these two
    // numbers together. Times are in milliseconds: 10 seconds for a request to arrive, 60 for a
    // stalled reader.
    limits.maxConnections = 64;
    limits.maxPerAddress = 16;
    limits.requestMs = 10000;
    limits.writeStallMs = 60000;
    limits.maxRequestBytes = 8192;
    pw::HttpServer server(
        [rootPath](const pw::HttpRequest& req) {
            pw::HttpResponse res;
            const QString rel = QString::fromUtf8(req.path);
            // The mirrors' probe answers whether or not the tree holds it.
            if (rel == "/fieldKeeper.txt" && !QFile::exists(rootPath + rel)) {
                res.body = "ok";
                return res;
            }
            // Resolves links in the requested path, so a link inside the tree that points outside
            // it fails the prefix test below. The result is empty when nothing exists there.
            const QString path = QFileInfo(rootPath + rel).canonicalFilePath();
            // The '/' added to the root matters: with the root /srv/tree, the file /srv/tree2/a
            // would pass a bare prefix test. Folders get the same 404 as missing files, since no
            // listing is offered.
            if (!rel.startsWith('/') || rel.contains("/../") || rel.endsWith("/..") ||
                path.isEmpty() || !path.startsWith(rootPath + '/') || !QFileInfo(path).isFile()) {
                res.status = 404;
                res.body = "not found\n";
                return res;
            }
            // Only the path is handed over here; the body stays empty and the server sends the
            // file's content itself.
            res.file = path;
            res.contentType = "application/octet-stream";
            return res;
        },
        pw::AddressRanges::everyone(), limits);
    server.setLogger(pw::tools::logRequest);
    // Blocks while the server runs. An error comes back as text and ends the program with status
    // 1.
    if (const pw::Error err = pw::tools::serveUntilStopped(server, bind, quint16(port)))
        return fail(err.text());
    return 0;
}

}  // namespace

// Takes the command word off the arguments, parses the rest against that command's options and
// passes the result on. The command's return value is the exit status.
int main(int argc, char** argv) {
    // Before any thread starts: see takeStopRequests.
    pw::tools::takeStopRequests();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return usage("a command is needed");
    const QString command = args.takeFirst();
    if (command == "-h" || command == "--help") {
        std::cout << kUsage;
        return 0;
    }
    // Each command lists only its own options, so "serve --key x" is refused as an unknown option.
    // A new command needs a row here and a branch below.
    const std::map<QString, QStringList> options = {
        {"keygen", {}},
        {"fork", {"--name", "--version", "--key", "--password-file"}},
        {"program", {"--version", "--key", "--platform", "--program"}},
        {"serve", {"--port", "--bind"}}};
    const auto known = options.find(command);
    if (known == options.end()) return usage("unknown command " + command.toStdString());
    const Args a = parse(args, known->second);
    if (!a.error.isEmpty()) return usage(a.error.toStdString());
    if (command == "keygen") return keygen(a);
    if (command == "fork") return publishFork(a);
    if (command == "program") return publishProgram(a);
    // Only "serve" can get this far: unknown words were refused by the table lookup and the other
    // three commands have returned. A row added without its own branch would end up here.
    return serve(a);
}
