from velto.cli import main

raise SystemExit(main())
