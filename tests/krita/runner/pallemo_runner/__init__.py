"""For the Krita tests only, where kritarunner cannot show a window (Krita 5.2's crashes in
Window.addView): Krita itself runs one function of pallemo_krita_session once its first window is
up, as kritarunner -s pallemo_krita_session -f FUNCTION PLAN would, then quits the ordinary way
(File > Quit), so that its exit runs as a painter's does. $PALLEMO_KRITA_SESSION holds
["FUNCTION", "PLAN"]."""
import json
import os
import sys
import traceback

from krita import Extension, Krita
from PyQt5.QtCore import QTimer


class Runner(Extension):
    def setup(self):
        self._started = False
        Krita.instance().notifier().windowCreated.connect(self._first_window)

    def createActions(self, window):
        pass

    def _first_window(self):
        if not self._started:
            self._started = True
            QTimer.singleShot(500, self._run)

    def _run(self):
        try:
            function, plan = json.loads(os.environ["PALLEMO_KRITA_SESSION"])
            import pallemo_krita_session
            getattr(pallemo_krita_session, function)([plan])
        except BaseException:  # said on standard error; the test finds no results and shows it
            traceback.print_exc()
            sys.stderr.flush()
        for doc in Krita.instance().documents():
            doc.setModified(False)  # nothing to save: no question on quitting
        Krita.instance().action("file_quit").trigger()


Krita.instance().addExtension(Runner(Krita.instance()))
