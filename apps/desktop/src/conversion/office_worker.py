# The warm LibreOffice's go-between: starts one headless LibreOffice, connects to it over UNO on a
# named pipe, then converts one document per request line until its input ends.
#
# Run as: python3 -c <this text> <soffice> <profile URL> <pipe name>
# Requests and answers are one JSON object per line, on standard input and standard output:
#   (first answer)        {"ready": true}  or  {"unavailable": "<why>"}
#   {"source": "<file URL>", "target": "<file URL>"}
#                      -> {"ok": true}  |  {"error": "<LibreOffice's reason>"}  |  {"lost": "<why>"}
#   {"warm": "<kind>"} -> the same answers
# "lost" means LibreOffice is gone; the worker exits after saying so.
#
# The LibreOffice runs in this worker's process group, which the program kills as a whole on a
# time-out or at its end. Should the program die without doing so, the watch thread below sees
# the worker handed to another parent and kills the group itself, and removes the temporary
# folder (TMPDIR) that the program gave LibreOffice; so does the worker whenever it ends for any
# other reason.
#
# Everything LibreOffice writes (its profile, its temporary files) is the user's alone.
#
# Documents are loaded hidden, read-only, with macros never run and links never updated,
# whatever the profile's settings say.

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

try:
    import uno
    from com.sun.star.beans import PropertyValue
    from com.sun.star.connection import NoConnectException
    from com.sun.star.lang import DisposedException
except ImportError as e:  # no python3-uno: the program converts cold
    sys.stdout.write(json.dumps({"unavailable": str(e)}) + "\n")
    sys.stdout.flush()
    sys.exit(0)

# The filters that `soffice --convert-to pdf` picks for each kind of loaded document.
FILTERS = (
    ("com.sun.star.text.TextDocument", "writer_pdf_Export"),
    ("com.sun.star.sheet.SpreadsheetDocument", "calc_pdf_Export"),
    ("com.sun.star.presentation.PresentationDocument", "impress_pdf_Export"),
    ("com.sun.star.drawing.DrawingDocument", "draw_pdf_Export"),
)

# Texts of `soffice --convert-to` for the same failures, so that a user reads the same reason.
LOAD_FAILED = "Error: source file could not be loaded"
STORE_FAILED = "Error: Please verify input parameters..."

STATUS_BAR = "private:resource/statusbar/statusbar"

# For each kind, the application that opens it and the filter that writes a document of the
# kind. The warm-up converts a small document of the kind, so that the first conversion of that
# kind finds its import, its application and the PDF export loaded: for Writer's kinds a DOCX of
# the worker's own (LibreOffice cannot write HWP), for the others one that LibreOffice writes from
# an empty document.
WARM_KINDS = {
    "docx": ("swriter", None),
    "hwp": ("swriter", None),
    "hwpx": ("swriter", None),
    "xlsx": ("scalc", "Calc MS Excel 2007 XML"),
    "xls": ("scalc", "MS Excel 97"),
    "csv": ("scalc", "Text - txt - csv (StarCalc)"),
    "pptx": ("simpress", "Impress MS PowerPoint 2007 XML"),
    "ppt": ("simpress", "MS PowerPoint 97"),
}


WARM_TEXT = "Vantrope 1234 \ubb38\uc11c: the terms of the document as agreed, 2026."
WARM_PARAGRAPHS = 5000

DOCX_TYPES = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" '
    'ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/word/document.xml" ContentType="application/'
    'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
DOCX_RELS = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
    'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
DOCX_DOCUMENT = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
    '<w:body>%s</w:body></w:document>')


def answer(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def others_in_group():
    """The live processes of this worker's group but the worker itself."""
    me, group, found = os.getpid(), os.getpgrp(), []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == me:
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        # After the name: state, parent, group.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 2 and fields[0] != "Z" and int(fields[2]) == group:
            found.append(int(name))
    return found


ending = threading.Lock()


def end_group():
    """Kills LibreOffice, removes its temporary files and then ends the worker's group, the
    worker with it. Whichever thread comes first does it; another one waits here for its end."""
    ending.acquire()
    # LibreOffice goes first, so that nothing writes to its temporary files any more; they hold
    # what it read of the documents.
    until = time.monotonic() + 5
    while time.monotonic() < until:
        others = others_in_group()
        if not others:
            break
        for pid in others:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.05)
    remove_temp()
    os.killpg(0, signal.SIGKILL)


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.2)
    end_group()


def remove_temp():
    if os.environ.get("TMPDIR"):
        shutil.rmtree(os.environ["TMPDIR"], ignore_errors=True)


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def settings(ctx, path):
    provider = ctx.ServiceManager.createInstanceWithContext(
        "com.sun.star.configuration.ConfigurationProvider", ctx)
    return provider.createInstanceWithArguments(
        "com.sun.star.configuration.ConfigurationUpdateAccess", (prop("nodepath", path),))


def quieten(ctx):
    """Turns off two things Writer does in idle time for a person at the keyboard: the word list
    kept for completion, and the status bar, whose word count walks every paragraph. Both hold
    LibreOffice's lock while the export waits for it: a fifth of a long document's conversion.
    Neither reaches the PDF, but for one thing: the status bar's count fills word-count fields,
    which `soffice --convert-to` leaves at 0. Without it the two convert alike."""
    completion = settings(ctx, "/org.openoffice.Office.Writer/AutoFunction/Completion")
    completion.setPropertyValue("Enable", False)
    completion.setPropertyValue("CollectWords", False)
    completion.commitChanges()
    states = settings(ctx, "/org.openoffice.Office.UI.WriterWindowState/UIElements/States")
    if not states.hasByName(STATUS_BAR):
        states.insertByName(STATUS_BAR, states.createInstance())
    states.getByName(STATUS_BAR).setPropertyValue("Visible", False)
    states.commitChanges()


def connect(office, pipe):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", local)
    url = "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe
    while True:
        try:
            ctx = resolver.resolve(url)
            quieten(ctx)
            return ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        except NoConnectException:
            if office.poll() is not None:
                return None
            time.sleep(0.05)


def load_options():
    """Hidden and read-only; and, said outright rather than left to defaults that a profile's
    security level or link setting can change, no macro is run and no link is updated: the
    rendition is made from the document's own content alone."""
    never_execute = uno.getConstantByName("com.sun.star.document.MacroExecMode.NEVER_EXECUTE")
    no_update = uno.getConstantByName("com.sun.star.document.UpdateDocMode.NO_UPDATE")
    return (prop("Hidden", True), prop("ReadOnly", True),
            prop("MacroExecutionMode", uno.Any("short", never_execute)),
            prop("UpdateDocMode", uno.Any("short", no_update)))


def write_long_docx(path):
    """A DOCX of a hundred pages of that text: the first long document LibreOffice lays out costs
    it a good part of a second more than the next, whatever their text, and the warm-up pays
    that rather than the first seal."""
    run = '<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % WARM_TEXT
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", DOCX_TYPES)
        z.writestr("_rels/.rels", DOCX_RELS)
        z.writestr("word/document.xml", DOCX_DOCUMENT % (run * WARM_PARAGRAPHS))


def warm(desktop, kind):
    app, filter_name = WARM_KINDS.get(kind, ("swriter", None))
    folder = tempfile.mkdtemp(prefix="warm-")
    try:
        url = uno.systemPathToFileUrl(folder)
        if app == "swriter":
            write_long_docx(os.path.join(folder, "warm.docx"))
            return convert(desktop, url + "/warm.docx", url + "/warm.pdf")
        doc = desktop.loadComponentFromURL("private:factory/" + app, "_blank", 0,
                                           (prop("Hidden", True),))
        try:
            # Some text, Latin and Hangul, so that laying it out and writing its fonts into the
            # PDF are done once here too.
            if app == "scalc":
                doc.Sheets.getByIndex(0).getCellByPosition(0, 0).setString(WARM_TEXT)
            doc.storeToURL(url + "/warm." + kind, (prop("FilterName", filter_name),))
        finally:
            doc.close(True)
        return convert(desktop, url + "/warm." + kind, url + "/warm.pdf")
    except DisposedException:
        raise
    except Exception as e:
        return {"error": "%s: %s" % (type(e).__name__, getattr(e, "Message", str(e)))}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def convert(desktop, source, target):
    try:
        doc = desktop.loadComponentFromURL(source, "_blank", 0, load_options())
    except DisposedException:
        raise
    except Exception:
        doc = None
    if doc is None:
        return {"error": LOAD_FAILED}
    try:
        name = next((f for service, f in FILTERS if doc.supportsService(service)), None)
        if name is None:
            return {"error": LOAD_FAILED}
        try:
            doc.storeToURL(target,
                           (prop("FilterName", name), prop("Overwrite", True)))
        except DisposedException:
            raise
        except Exception as e:
            return {"error": "%s (%s)" % (STORE_FAILED, getattr(e, "Message", str(e)))}
        return {"ok": True}
    finally:
        try:
            doc.close(True)
        except DisposedException:
            raise
        except Exception:
            pass


def main():
    soffice, profile, pipe = sys.argv[1:4]
    os.umask(0o077)
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    office = subprocess.Popen(
        [soffice, "--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
         "-env:UserInstallation=" + profile,
         "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % pipe],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        desktop = connect(office, pipe)
    except Exception as e:
        answer({"unavailable": "%s: %s" % (type(e).__name__, e)})
        return
    if desktop is None:
        answer({"unavailable": "LibreOffice exited with status %s" % office.returncode})
        return
    answer({"ready": True})

    for line in sys.stdin:
        request = json.loads(line)
        if office.poll() is not None:
            answer({"lost": "LibreOffice exited with status %s" % office.returncode})
            return
        try:
            if "warm" in request:
                answer(warm(desktop, request["warm"]))
            else:
                answer(convert(desktop, request["source"], request["target"]))
        except Exception as e:  # the bridge is gone: LibreOffice died or hangs up
            answer({"lost": "%s: %s" % (type(e).__name__, getattr(e, "Message", str(e)))})
            return

    # Input ended: the program is done with LibreOffice, or has died. Ending it cleanly removes
    # its profile lock; whatever is left when the program stops waiting is killed with the group.
    # Its temporary files go with it.
    try:
        desktop.terminate()
    except Exception:
        pass
    office.wait()
    remove_temp()


if __name__ == "__main__":
    try:
        main()
    finally:
        # However the worker ends (its input closed, LibreOffice lost, an answer that cannot be
        # written to a program that has died), nothing of LibreOffice's outlives it.
        end_group()
