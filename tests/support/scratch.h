#pragma once
// The scratch folders of the tests whose jobs run ffmpeg or use the system temporary folder: a
// root for each case's files and a temporary folder of their own, which every job must leave
// empty.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vesk::test {

inline QString real_ffmpeg() {
    static const QString found = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    return found;
}

// Everything in `folder`, hidden files included.
inline QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The folders of one test class: a root for each case's files and the system temporary folder
// of the code under test, which every job must leave empty.
struct Scratch {
    QTemporaryDir root;
    QString tmp;
    int cases = 0;

    // Makes `tmp`, then reset_environment().
    bool prepare() {
        if (!root.isValid())
            return false;
        tmp = root.filePath(QStringLiteral("tmp"));
        if (!QDir().mkpath(tmp))
            return false;
        reset_environment();
        return true;
    }

    // Points TMPDIR at `tmp` and makes every job find the real ffmpeg on PATH, undoing what a
    // case changed.
    void reset_environment() const {
        qputenv("TMPDIR", QFile::encodeName(tmp));
        qunsetenv("VESK_FFMPEG");
    }

    // `prepare`, then the programs the ffmpeg tests run: what is missing, or nothing.
    QString prepare_for_ffmpeg(bool with_ffprobe = false) {
        if (!prepare())
            return QStringLiteral("the scratch folder could not be made");
        if (real_ffmpeg().isEmpty())
            return QStringLiteral("these tests need the ffmpeg program");
        if (with_ffprobe && QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
            return QStringLiteral("these tests need the ffprobe program");
        return QString();
    }

    QString fresh_folder(const QString& name = QStringLiteral("caso")) {
        const QString folder = root.filePath(QStringLiteral("%1-%2").arg(name).arg(++cases));
        QDir().mkpath(folder);
        return folder;
    }

    // What a job left in the temporary folder, removed so that the next case starts clean.
    QStringList take_leftovers() {
        const QStringList left = entries(tmp);
        for (const QString& name : left) {
            const QString entry = tmp + QLatin1Char('/') + name;
            if (QFileInfo(entry).isDir())
                QDir(entry).removeRecursively();
            else
                QFile::remove(entry);
        }
        return left;
    }
};

// Points VESK_FFMPEG at a shell script of `body` written to `path`, most often one that ends by
// running real_ffmpeg() itself; restores the variable when it goes away.
class FfmpegStandIn {
public:
    FfmpegStandIn(const QString& path, const QString& body)
        : previous_(qgetenv("VESK_FFMPEG")),
          had_previous_(qEnvironmentVariableIsSet("VESK_FFMPEG")) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write the ffmpeg stand-in");
        f.write(QStringLiteral("#!/bin/sh\n").toUtf8() + body.toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("VESK_FFMPEG", QFile::encodeName(path));
    }
    ~FfmpegStandIn() {
        if (had_previous_)
            qputenv("VESK_FFMPEG", previous_);
        else
            qunsetenv("VESK_FFMPEG");
    }
    FfmpegStandIn(const FfmpegStandIn&) = delete;
    FfmpegStandIn& operator=(const FfmpegStandIn&) = delete;

private:
    QByteArray previous_;
    bool had_previous_;
};

} // namespace vesk::test
