/*
 * Builds the test recordings of the bench: synthesized voices read fixed sentences, and each clean
 * reading is turned into a set of altered takes with noise, hum, reverberation, level changes,
 * clipping or extra treble. make_material is the entry point; it returns the takes listed in
 * material.txt when that list is current and complete, and otherwise makes them all again. For
 * each voice it calls speak once and derives the conditions from that one clean signal, so the
 * takes of a voice share its length and sentence positions. Noise and reverberation use fixed
 * seeds and the pauses follow a fixed pattern. New material needs espeak-ng and sox to be
 * installed.
 */
#include "material.h"

#include "measures.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vesk::quality {

namespace {

// Bumped whenever the recipe changes, so that material made before is made again.
constexpr int RECIPE = 1;

// The order matters: QUIET_SENTENCE is an index into this list, and the pause after a sentence
// depends on its position.
const std::vector<std::string> SENTENCES = {
    "Bom dia. Hoje eu vou contar como a gente montou a horta no quintal de casa.",
    "Primeiro escolhemos um canto que pega sol a manhã inteira.",
    "Depois misturamos terra preta, areia e um pouco de adubo de folhas.",
    "As mudas de alface chegaram numa caixa de papelão, ainda molhadas.",
    "Meu filho quis plantar tomate, pimenta e até uma fileira de girassóis.",
    "Na primeira semana choveu tanto que metade das sementes foi embora.",
    "Então cobrimos os canteiros com palha seca e esperamos.",
    "O segredo, dizia a vizinha, é regar cedo e nunca no sol do meio-dia.",
    "Quinze dias depois apareceram os primeiros brotos, bem pequenos.",
    "Cada manhã alguém da família ia conferir se tinha folha nova.",
    "Os passarinhos também gostaram, e tivemos que esticar uma tela fina.",
    "No fim do mês colhemos a primeira salada, com cebolinha e rúcula.",
    "Parece pouco, mas o gosto é completamente diferente do mercado.",
    "Agora a horta tem vinte e três canteiros e uma composteira.",
    "Se você quiser começar, plante ervas num vaso perto da janela.",
    "Manjericão, salsinha e hortelã crescem rápido e perdoam quase tudo.",
    "Na semana que vem eu falo sobre as pragas e como evitá-las.",
    "Obrigado por ouvir, e até o próximo episódio.",
    "Ah, e não esqueça de anotar o que plantou e quando plantou.",
    "Um caderno simples já ajuda muito na próxima estação.",
};

struct VoiceRecipe {
    const char* name;
    const char* espeak; // voice with its variant
    // Handed to espeak-ng as -p and -s; the speed is in words per minute.
    int pitch, speed;
};
// The name becomes part of the file names, so it must be unique. The number of voices also enters
// the completeness check on the stored list.
const VoiceRecipe VOICES[] = {{"grave", "pt-br+m3", 30, 150}, {"aguda", "pt-br+f3", 70, 160}};

// The sentence made 12 dB quieter in the "uma_baixa" take.
constexpr std::size_t QUIET_SENTENCE = 5;

// Blocks without a time limit and throws when the program cannot start, crashes or returns a
// nonzero code. Merging the channels puts the program's error output into the exception text.
void run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " failed: " + p.readAll().toStdString());
}

// Gaussian numbers from the standard's fixed engine, so that the noise is the same everywhere.
class Gauss {
public:
    explicit Gauss(std::uint32_t seed) : engine_(seed) {}
    // Box-Muller: two uniform numbers make one Gaussian value. The + 1 keeps u1 above zero, where
    // the logarithm would be infinite. The draws are separate statements so that their order, and
    // with it the sequence for a seed, is fixed.
    double next() {
        const double u1 = (double(engine_()) + 1) / 4294967297.0;
        const double u2 = double(engine_()) / 4294967296.0;
        return std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
    }

private:
    std::mt19937 engine_;
};

// Pink noise (Kellet's filter on white noise), at unit mean square.
Signal pink(std::size_t n, std::uint32_t seed) {
    Gauss g(seed);
    Signal out(n);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = g.next();
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        out[i] = float(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
        // Updated after the output is formed, so this term adds the previous sample's white noise
        // and not the current one.
        b6 = w * 0.115926;
    }
    // With the mean square brought to 1, a caller that multiplies the noise by g gets noise of
    // power g * g, which the signal-to-noise sum in make_material relies on.
    const double ms = mean_square(out, 0, n);
    for (float& v : out)
        v = float(v / std::sqrt(ms));
    return out;
}

// Averages the power over the frames that map_speech marks as speech, so the length of the pauses
// does not lower the figure. Without a speech frame the result is 0.
double active_power(const Signal& clean) {
    const SpeechMap map = map_speech(clean);
    double sum = 0;
    std::size_t frames = 0;
    for (std::size_t f = 0; f < map.speech.size(); ++f)
        if (map.speech[f]) {
            sum += mean_square(clean, f * SpeechMap::FRAME, (f + 1) * SpeechMap::FRAME);
            ++frames;
        }
    return frames ? sum / double(frames) : 0;
}

double peak(const Signal& x) {
    float p = 0;
    for (float v : x)
        p = std::max(p, std::abs(v));
    return p;
}

// Takes its signal by value: a caller can pass a copy and keep the original, or move in one it no
// longer needs.
Signal scaled(Signal x, double gain) {
    for (float& v : x)
        v = float(v * gain);
    return x;
}

// The clean speech of one voice: a second of silence, the sentences with pauses of 0.7 to 1.4 s,
// a second of silence; peaking at -6 dBFS. `sentences` receives where each one lies.
Signal speak(const std::string& dir, const VoiceRecipe& voice,
             std::vector<std::pair<std::size_t, std::size_t>>& sentences) {
    Signal out(RATE, 0.0f);
    // Both work files are overwritten for each sentence and removed after the last one.
    const QString raw = QString::fromStdString(dir) + QStringLiteral("/espeak.wav");
    const QString at48 = QString::fromStdString(dir) + QStringLiteral("/espeak48.wav");
    for (std::size_t i = 0; i < SENTENCES.size(); ++i) {
        run(QStringLiteral("espeak-ng"),
            {QStringLiteral("-v"), QString::fromLatin1(voice.espeak), QStringLiteral("-p"),
             QString::number(voice.pitch), QStringLiteral("-s"), QString::number(voice.speed),
             QStringLiteral("-w"), raw, QString::fromStdString(SENTENCES[i])});
        // Converts to RATE here because only the samples of the read result are used below; its
        // rate is not looked at.
        run(QStringLiteral("sox"),
            {raw, QStringLiteral("-r"), QString::number(RATE), QStringLiteral("-e"),
             QStringLiteral("float"), QStringLiteral("-b"), QStringLiteral("32"), at48});
        Signal s = read_audio(at48.toStdString()).samples;
        // espeak's own silence at the ends goes, so that the pauses are the bench's.
        std::size_t a = 0, b = s.size();
        // Anything under 1e-4, which is -80 dBFS, counts as silence. A sentence with nothing
        // louder leaves a equal to b and adds an empty span.
        while (a < b && std::abs(s[a]) < 1e-4f)
            ++a;
        while (b > a && std::abs(s[b - 1]) < 1e-4f)
            --b;
        // Recorded before the insertion, while out.size() is still the sentence's start. The end
        // is exclusive.
        sentences.emplace_back(out.size(), out.size() + (b - a));
        out.insert(out.end(), s.begin() + long(a), s.begin() + long(b));
        // The factor i * 7 % 8 steps through 0, 7, 6, 5 and so on, which varies the pauses without
        // a random source: the first lasts 0.7 s, the second 1.4 s and the third 1.3 s.
        const std::size_t pause = RATE * 7 / 10 + (i * 7 % 8) * RATE / 10;
        out.insert(out.end(), i + 1 < SENTENCES.size() ? pause : std::size_t(RATE), 0.0f);
    }
    QFile::remove(raw);
    QFile::remove(at48);
    return scaled(std::move(out), 0.501187 / peak(out));
}

// y must be at least as long as x, since the loop runs over the length of x.
Signal add(Signal x, const Signal& y, double gain) {
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = float(x[i] + gain * y[i]);
    return x;
}

// Mains hum at `base` Hz: the fundamental at -36 dBFS (sine peak), each harmonic to 480 Hz 3 dB
// below the one before.
Signal hum(std::size_t n, double base) {
    Signal out(n, 0.0f);
    // At 60 Hz this reaches the eighth harmonic, exactly 480 Hz; at 50 Hz it stops at the ninth,
    // 450 Hz.
    for (int k = 1; base * k <= 480; ++k) {
        const double amplitude = std::pow(10, (-36 - 3.0 * (k - 1)) / 20);
        // A different starting phase for each harmonic keeps them from all rising from zero
        // together.
        const double phase = 0.7 * k;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = float(
                out[i] +
                amplitude * std::sin(2 * std::numbers::pi * base * k * double(i) / RATE + phase));
    }
    return out;
}

// A small room: the direct sound and an exponentially decaying noise tail of RT60 0.4 s from
// 2 ms on, carrying half the direct sound's energy.
Signal room(Signal x) {
    const std::size_t length = RATE * 6 / 10;
    Signal h(length, 0.0f);
    Gauss g(99);
    double energy = 0;
    // Starts at sample 96, which is 2 ms, and leaves the earlier samples zero, so energy covers
    // the tail alone.
    for (std::size_t i = RATE / 500; i < length; ++i) {
        const double t = double(i) / RATE;
        // The exponent reaches -3 at t = 0.4 s, an amplitude of one thousandth, which is the 60 dB
        // drop that defines RT60.
        h[i] = float(g.next() * std::pow(10, -3 * t / 0.4));
        energy += double(h[i]) * h[i];
    }
    // The tail's squares now sum to 0.5. This has to come before the direct sound is set, or that
    // would be scaled as well.
    h = scaled(std::move(h), std::sqrt(0.5 / energy));
    h[0] = 1;
    Signal y = convolve(x, h);
    // Drops the reverberation that rings on past the end, so that the take is as long as the clean
    // signal.
    y.resize(x.size());
    return y;
}

// The field order must match the extraction in make_material, which reads these lines back.
std::string recipe_line(const Take& t) {
    std::ostringstream s;
    s << t.voice << ' ' << t.condition << ' ' << t.file << ' ' << t.clean << ' ' << t.quiet.first
      << ' ' << t.quiet.second;
    return s.str();
}

} // namespace

// These names select the branch in make_material and form the file names. A new name needs a
// branch there, otherwise its signal stays empty and is written that way; names starting with
// ruido need only a number after the prefix.
const std::vector<std::string>& conditions() {
    static const std::vector<std::string> names = {"limpa",     "ruido20",   "ruido10",  "ruido5",
                                                   "zumbido60", "zumbido50", "reverb",   "baixa",
                                                   "clipada",   "uma_baixa", "brilhante"};
    return names;
}

std::vector<Take> make_material(const std::string& dir) {
    QDir().mkpath(QString::fromStdString(dir));
    const std::string list = dir + "/material.txt";
    {
        std::ifstream in(list);
        std::string first;
        // A missing list, or one made under another recipe number, skips the reuse and leads to
        // making everything.
        if (std::getline(in, first) && first == "recipe " + std::to_string(RECIPE)) {
            std::vector<Take> takes;
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream s(line);
                Take t;
                s >> t.voice >> t.condition >> t.file >> t.clean >> t.quiet.first >> t.quiet.second;
                // A line that does not parse or whose file is gone is left out, which makes the
                // count below fall short.
                if (s && QFile::exists(QString::fromStdString(t.file)))
                    takes.push_back(t);
            }
            // Two voices and eleven conditions make 22 takes. With 21 left, all are made again and
            // not just the missing one.
            if (takes.size() == std::size(VOICES) * conditions().size())
                return takes;
        }
    }
    std::vector<Take> takes;
    for (const VoiceRecipe& voice : VOICES) {
        std::vector<std::pair<std::size_t, std::size_t>> sentences;
        const Signal clean = speak(dir, voice, sentences);
        const std::string clean_file = dir + "/" + voice.name + "-limpa.wav";
        const double active = active_power(clean);
        const std::size_t n = clean.size();
        // The same seed for each voice, and one noise signal for its three noise conditions, so
        // those takes differ only in noise level.
        const Signal noise = pink(n, 7);
        for (const std::string& condition : conditions()) {
            Take t{voice.name, condition, dir + "/" + voice.name + "-" + condition + ".wav",
                   clean_file};
            Signal x;
            if (condition == "limpa") {
                x = clean;
            } else if (condition.rfind("ruido", 0) == 0) {
                // The ratio in dB is the number after the five letters of the prefix: ruido20
                // gives 20.
                const double snr = std::stod(condition.substr(5));
                // The ratio is relative to the power during speech. For 20 dB the noise power is
                // active / 100, hence a gain of a tenth of the square root of active.
                x = add(clean, noise, std::sqrt(active / std::pow(10, snr / 10)));
            } else if (condition == "zumbido60" || condition == "zumbido50") {
                // Added at gain 1, so the hum keeps its absolute level however loud the voice is.
                x = add(clean, hum(n, condition == "zumbido60" ? 60 : 50), 1);
            } else if (condition == "reverb") {
                x = room(clean);
            } else if (condition == "baixa") {
                // 0.0316228 is 10^(-30/20), which puts the peak at -30 dBFS.
                x = scaled(clean, 0.0316228 / peak(clean));
            } else if (condition == "clipada") {
                // Ten dB is a factor of about 3.16, so clean samples beyond about 0.316 are cut
                // flat at full scale.
                x = scaled(clean, std::pow(10, 10 / 20.0));
                for (float& v : x)
                    v = std::clamp(v, -1.0f, 1.0f);
            } else if (condition == "uma_baixa") {
                x = clean;
                // The span is kept in the take, and through recipe_line in the list, so that later
                // users can find the lowered sentence.
                t.quiet = sentences[QUIET_SENTENCE];
                for (std::size_t i = t.quiet.first; i < t.quiet.second; ++i)
                    x[i] = float(x[i] * 0.251189);
            } else if (condition == "brilhante") {
                // Adds 8 dB to the treble; 5000 Hz is the middle of the slope, where the gain is 4
                // dB.
                x = high_shelf(RATE, 5000, 8).run(clean);
                x = scaled(std::move(x), 0.501187 / peak(x));
            }
            write_wav(t.file, x);
            takes.push_back(t);
        }
    }
    // Written after all the WAV files, so a first run that throws midway leaves no list, and the
    // next call starts over.
    std::ofstream out(list);
    out << "recipe " << RECIPE << '\n';
    for (const Take& t : takes)
        out << recipe_line(t) << '\n';
    return takes;
}

} // namespace vesk::quality
