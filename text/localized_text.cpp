/*
 * Looks up the application's texts in one constant table of English and Turkish rows and works out
 * which language to use. A lookup reads the user's language from the environment, reduces it to
 * one of the table's two languages, finds the key in a hash index over the rows and returns a copy
 * of the matching text. The index is built at the first lookup and is not changed afterwards, so
 * later lookups share it without a lock. The language is not stored, so a changed environment
 * variable counts from the next lookup on.
 */
#include "text/localized_text.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace brevanta {
namespace {

// One text in both languages. A row with only two initializers still compiles and leaves `turkish`
// null, and building a std::string from a null pointer is undefined, so each row must give all
// three. A new language needs a field here, a result in textLanguage() and a branch in
// localizedText().
struct Row {
  // The index and localizedTextKeys() hold views of this literal instead of copies, so it must
  // stay in static storage.
  const char* key;
  const char* english;
  const char* turkish;
};

// Rows that would name another desktop system's settings, computer, touch or permission prompt say the Linux
// equivalent instead ("mic.silent", "sysaudio.needed", "sysaudio.allow", "cam.missing", "phase.noAccess",
// "access.camera", "access.microphone"). A camera is refused here by its device's rights, which come from the
// video group or from being signed in at the computer's own seat, not from a switch in the settings. The "phase.unreachable" rows are this build's own: a studio that
// never answered is not a lost connection.
constexpr Row kRows[] = {
    {"guest.default", "Guest", "Konuk"},
    {"title", "Brevanta Guest", "Brevanta Konuk"},
    {"subtitle", "Join the host's live show in high quality.", "Sunucunun canlı yayınına yüksek kalitede katıl."},
    {"name", "Your name", "Adın"},
    {"code", "Link or code from the host", "Sunucunun gönderdiği bağlantı veya kod"},
    {"join", "Join", "Katıl"},
    {"paste", "Paste", "Yapıştır"},
    {"settings.title", "Settings", "Ayarlar"},
    {"settings.done", "Done", "Bitti"},
    {"settings.speedtest", "Speed test", "Hız testi"},
    {"settings.speedtest.run", "Run speed test", "Hız testini başlat"},
    {"settings.speedtest.running", "Testing…", "Test ediliyor…"},
    {"settings.speedtest.none", "No speed test yet. The app runs one before joining.",
     "Henüz hız testi yok. Uygulama katılmadan önce bir tane yapar."},
    {"settings.speedtest.failed", "The speed test could not reach the server. Check the connection and try again.",
     "Hız testi sunucuya ulaşamadı. Bağlantıyı kontrol edip tekrar dene."},
    {"settings.speedtest.note",
     "The result sets the first camera/program bitrate; the live link keeps adapting to the real network.",
     "Sonuç ilk kamera/program bitrate'ini belirler; canlı bağlantı gerçek ağa göre uyarlamaya devam eder."},
    {"settings.devices", "Devices", "Cihazlar"},
    {"settings.legal", "Privacy and support", "Gizlilik ve destek"},
    {"settings.privacy", "Privacy Policy", "Gizlilik Politikası"},
    {"settings.terms", "Terms of Use", "Kullanım Koşulları"},
    {"settings.support", "Contact support", "Desteğe ulaş"},
    {"leave", "Leave", "Ayrıl"},
    {"mic.on", "Microphone on", "Mikrofon açık"},
    {"mic.silent", "No sound from the microphone. Check the input in the system's sound settings.",
     "Mikrofondan ses gelmiyor. Sistemin ses ayarlarından girişi kontrol et."},
    {"sysaudio.needed",
     "Brevanta Guest cannot hear what this computer plays: the sound output offers no monitor. Without it, the "
     "host hears their own voice back through your speakers. Choose another output in the sound settings, or "
     "use headphones.",
     "Brevanta Konuk bu bilgisayarın çaldığı sesi duyamıyor: ses çıkışı bir izleme kaynağı sunmuyor. Bu olmadan "
     "sunucu kendi sesini senin hoparlörlerinden geri duyar. Ses ayarlarından başka bir çıkış seç ya da kulaklık "
     "tak."},
    {"sysaudio.allow", "Open Sound Settings", "Ses Ayarlarını Aç"},
    {"mic.default", "System default", "Sistem varsayılanı"},
    {"mic.choose", "Microphone", "Mikrofon"},
    {"mic.off", "Microphone off", "Mikrofon kapalı"},
    {"speakers.on", "Speakers on", "Hoparlör açık"},
    {"speakers.off", "Speakers off: you hear nothing. The host still hears you.",
     "Hoparlör kapalı: bir şey duymuyorsun. Sunucu seni hâlâ duyuyor."},
    {"cam.on", "Camera on", "Kamera açık"},
    {"cam.off", "Camera off", "Kamera kapalı"},
    {"cam.missing", "No camera: you are in with sound only. Click the camera button to try again.",
     "Kamera yok: yalnızca sesle katıldın. Tekrar denemek için kamera düğmesine tıkla."},
    {"cam.retry", "Try the camera again", "Kamerayı tekrar dene"},
    {"camera.default", "System default", "Sistem varsayılanı"},
    {"camera.choose", "Camera", "Kamera"},
    {"self.hide", "Hide my picture (camera stays on)", "Görüntümü gizle (kamera açık kalır)"},
    {"self.show", "Show my picture", "Görüntümü göster"},
    {"fullscreen", "Full screen", "Tam ekran"},
    {"headphones", "Headphones give the best sound.", "En iyi ses için kulaklık tak."},
    {"phase.connecting", "Connecting…", "Bağlanıyor…"},
    {"phase.waiting", "Waiting for the host to let you in…", "Sunucunun seni içeri alması bekleniyor…"},
    {"phase.live.wait", "You are in. Waiting for the host's picture…", "İçerdesin. Sunucunun görüntüsü bekleniyor…"},
    {"phase.reconnecting", "Connection lost. Reconnecting…", "Bağlantı koptu. Yeniden bağlanıyor…"},
    {"phase.unreachable.noAnswer", "The studio cannot be reached yet: it does not answer. Trying again…",
     "Stüdyoya henüz ulaşılamıyor: yanıt vermiyor. Yeniden deneniyor…"},
    {"phase.unreachable.certificate",
     "The studio cannot be reached yet: its certificate is not trusted. Trying again…",
     "Stüdyoya henüz ulaşılamıyor: sertifikasına güvenilmiyor. Yeniden deneniyor…"},
    {"phase.unreachable.server", "The studio cannot be reached yet: its server failed. Trying again…",
     "Stüdyoya henüz ulaşılamıyor: stüdyonun hizmeti hata verdi. Yeniden deneniyor…"},
    {"phase.denied", "The host did not let you in.", "Sunucu girişine izin vermedi."},
    {"phase.banned", "You can not join this room.", "Bu odaya katılamazsın."},
    {"phase.kicked", "The host removed you from this room.", "Sunucu seni odadan çıkardı."},
    {"phase.closed", "The host closed the room.", "Sunucu odayı kapattı."},
    {"phase.notFound", "This room is closed or the code is wrong.", "Oda kapalı ya da kod yanlış."},
    {"phase.busy", "The room is full or busy. Try again in a moment.", "Oda dolu ya da meşgul. Birazdan tekrar dene."},
    {"phase.noAccess", "Microphone access is needed. Allow it in the system's sound settings.",
     "Mikrofon izni gerekiyor. Sistemin ses ayarlarından izin ver."},
    {"access.camera",
     "This user account may not open the camera. Sign in at the computer itself, or have the account added to "
     "the video group and sign in again.",
     "Bu kullanıcı hesabı kamerayı açamıyor. Bilgisayarın başında oturum aç ya da hesabı video grubuna ekletip "
     "yeniden oturum aç."},
    {"access.microphone",
     "Microphone access is off for Brevanta Guest. Turn it on in the system settings, then join again.",
     "Brevanta Konuk için mikrofon izni kapalı. Sistem ayarlarından aç, sonra tekrar katıl."},
    {"access.noCamera", "No camera was found on this device.", "Bu cihazda kamera bulunamadı."},
    {"access.cameraBusy", "The camera could not be opened. Another app may be using it.",
     "Kamera açılamadı. Başka bir uygulama kullanıyor olabilir."},
    {"access.audio", "The microphone or speakers could not be started. Check the sound settings and try again.",
     "Mikrofon ya da hoparlör başlatılamadı. Ses ayarlarını kontrol edip tekrar dene."},
    {"access.settings", "Open Settings", "Ayarları Aç"},
    {"phase.failed", "Could not join. Check the link and your connection.",
     "Katılınamadı. Bağlantıyı ve internetini kontrol et."},
};

using Table = std::unordered_map<std::string_view, const Row*>;

// Maps each key to its row. The map owns neither: keys are views of the literals and values point
// into kRows, both of which last as long as the program.
const Table& localizedTextTable() {
  // A function-local static is built once, and concurrent first callers wait for that one build.
  static const Table table = [] {
    Table t;
    // Room for all rows at once, so filling the map does not rehash on the way.
    t.reserve(std::size(kRows));
    // emplace() keeps the first entry when a key occurs twice, so a second row with the same key
    // would never be found. Nothing reports that at run time; the unit test checks that keys are
    // unique.
    for (const Row& row : kRows) t.emplace(row.key, &row);
    return t;
  }();
  return table;
}

// Lower-cases A to Z only and leaves other bytes alone, including those of UTF-8 sequences.
// std::tolower would follow the process's C locale; this gives the same result under every locale.
std::string lowered(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char so that bytes above 127 do not turn negative where char is
  // signed. 'T' is 84, and 84 - 65 + 97 = 116, which is 't'.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

}  // namespace

// Picks the value in two steps, LANGUAGE first and then the locale variables, and returns it
// whole: "tr_TR.UTF-8" comes back as "tr_tr.utf-8". Reducing it to a language of the table is left
// to textLanguage().
std::string preferredLanguage() {
  // A view into the environment's own memory, not a copy. It must not outlive this call or a
  // change to the variable, which is why the return goes through lowered(), which copies.
  std::string_view chosen;
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string_view all(list);
    // Without a colon, find() gives npos and substr() takes the whole value. ":tr" has an empty
    // first entry, so `chosen` stays empty and the locale variables decide.
    chosen = all.substr(0, all.find(':'));
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // Tested before each variable, so a value from LANGUAGE or from an earlier name is not
    // overwritten by a later one.
    if (!chosen.empty()) break;
    if (const char* value = std::getenv(name); value && *value) chosen = value;
  }
  // Runs after the choice, so a "C" or "POSIX" that was chosen ends the search: LC_ALL=POSIX with
  // LANG=tr_TR.UTF-8 gives "en". The prefix "C." covers forms with a character set, such as
  // "C.UTF-8". The comparison comes before lower-casing and needs the capitals.
  if (chosen.empty() || chosen == "C" || chosen == "POSIX" || chosen.starts_with("C.")) return "en";
  return lowered(chosen);
}

// Returns an owned string in both cases, so the result does not depend on how long the caller's
// `key` lives.
std::string localizedText(std::string_view key, std::string_view language) {
  const Table& table = localizedTextTable();
  auto it = table.find(key);
  // An unknown key shows up on screen as itself instead of failing.
  if (it == table.end()) return std::string(key);
  // The tag may be raw, such as "TR_tr.UTF-8" or "tr-TR", because textLanguage() does the
  // reduction here.
  return textLanguage(language) == "tr" ? it->second->turkish : it->second->english;
}

// Returns a view of a literal, never of the argument, so the result stays valid after the caller's
// tag is gone.
std::string_view textLanguage(std::string_view language) {
  // substr(0, 2) accepts shorter tags too: "" and "t" simply do not match and give "en".
  // "TR_TR.UTF-8" is cut to "TR", lowered to "tr" and matches.
  return lowered(language.substr(0, 2)) == "tr" ? "tr" : "en";
}

// The temporary string from preferredLanguage() lives until the whole expression ends, so the view
// passed on stays valid throughout the lookup.
std::string localizedText(std::string_view key) { return localizedText(key, preferredLanguage()); }

// Walks kRows and not the hash index, because the index has no defined order and would hide a
// repeated key.
std::vector<std::string_view> localizedTextKeys() {
  std::vector<std::string_view> keys;
  keys.reserve(std::size(kRows));
  for (const Row& row : kRows) keys.emplace_back(row.key);
  return keys;
}

}  // namespace brevanta
